// The HTTP server: the listening socket, the two serial queues all server and connection work
// runs on, the configuration (connection class, interface, port, document root,
// network-service fields) and the lists of live connections and web sockets.
//
// Queues:
// - "HTTPServer" (serverQueue): every property read and store, start, stop and every accept
//   callback. Getters and start/stop wait on it synchronously; setters copy their argument in
//   the caller and store it asynchronously, so a setter returns at once and its store lands
//   before any later synchronous operation. Never call a getter, start or stop from the server
//   queue itself (they would wait for themselves).
// - "HTTPConnection" (connectionQueue): one queue shared by every connection.
//
// Connections: each accepted socket becomes one connection made by the connection class (a
// factory; setConnectionClass<T>() for a class T derived from HTTPConnection), kept in the
// connection list from its accept until it posts "HTTPConnectionDidDie". The list is guarded
// by its own lock, since it is appended to on the server queue and removed from on the
// connection queue; a death takes its connection out without a walk of the list.
//
// The bound: at most maxConnections sockets are accepted and open at once; further clients
// wait in the listen backlog until one closes (the listening socket's accept limit). Unless
// a bound is set, each start derives it from the process's descriptor limit, leaving room for
// the descriptors the rest of the program needs (keychain files, the card service, downloads,
// logging), and from memory: held connections may take 256 MiB in all, at 24 KiB for each (an
// idle TLS connection: its TLS state, socket, queue, sources and the connection awaiting its
// next request), so never more than 10922 connections, however high the descriptor limit.
//
// Request bodies: what the connections hold of request bodies - bodies being read, the bytes a
// read holds before it completes, and bodies read but not yet answered - counts in one budget
// of the process, kRequestBodyMemoryBudget (256 MiB), apart from the connections' own memory.
// A connection takes a body's bytes from it before it reads them: the declared length once the
// header is complete, each chunk's size as its size line comes. A body that does not fit is
// refused at once with 503 Service Unavailable, "Retry-After" and "Connection: close" - before
// a byte of it is read when its length is declared, as soon as a chunk would cross the budget
// when chunked - and nothing of it reaches the response. Bodies beyond
// kSmallRequestBodyLength hold at most the budget less kSmallRequestBodyReserve among them, so
// small documents are still read while large bodies fill their part; bodies of an API call's
// length (kApiRequestBodyLength) take nothing, so API calls are read however the budget is
// filled. Requests without a body take nothing and are never refused for it. The bytes are
// given back once the response has been made from the request (or the request refused), or
// its connection has closed, whether or not the client reads its reply.
//
// Web sockets: a connection that upgrades hands its web socket over with addWebSocket (from
// the connection queue); the server keeps it until it posts "WebSocketDidDie" (from its own
// queue). That list has a lock of its own. Stopping the server stops them too.
//
// Network-service publication (multicast DNS) happens only when a type is set, which this
// system never does; it then runs on one network-service thread per process.
//
// Ownership: make the server with create(); it is shared. It holds its connections and web
// sockets; the
// listening socket and the notification centre hold it weakly. Releasing the last reference
// stops it (listening ends; connections are stopped).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AsyncSocket/AsyncSocket.h"
#include "Core/HTTPConfig.h"
#include "Core/HTTPConnection.h"
#include "Core/RequestBodyBudget.h"
#include "Core/WebSocket.h"
#include "Core/detail/LiveObjectList.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Error.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/ServicePublication/NetService.h"

class HTTPServer : public AsyncSocketDelegate,
                   public platform::NetServiceDelegate,
                   public std::enable_shared_from_this<HTTPServer> {
public:
    // The connection class: makes one connection for an accepted socket and its configuration.
    using ConnectionClass =
        std::function<std::shared_ptr<HTTPConnection>(std::shared_ptr<AsyncSocket>, std::shared_ptr<HTTPConfig>)>;
    using TXTRecordDictionary = std::map<std::string, std::string>;

    // init: the queues, the listening socket, the defaults (class HTTPConnection, no interface,
    // port 0, domain "local.", name "", no type) and the death observer.
    static std::shared_ptr<HTTPServer> create();
    ~HTTPServer() override;
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Getters (synchronous on the server queue).
    std::optional<std::string> documentRoot() const;
    ConnectionClass connectionClass() const;
    std::optional<std::string> interface() const;
    uint16_t port() const;
    std::string domain() const;
    std::string name() const;
    std::optional<std::string> type() const;
    std::optional<TXTRecordDictionary> txtRecordDictionary() const;
    bool isRunning() const;
    // The listening socket's port while running, else 0.
    uint16_t listeningPort() const;
    // The published service's name, or nullopt when none is published.
    std::optional<std::string> publishedName() const;

    // Setters (asynchronous on the server queue).
    void setDocumentRoot(std::optional<std::string> value);
    void setConnectionClass(ConnectionClass value);
    template <class T>
    void setConnectionClass() {
        setConnectionClass([](std::shared_ptr<AsyncSocket> socket, std::shared_ptr<HTTPConfig> config) {
            return std::static_pointer_cast<HTTPConnection>(HTTPConnection::create<T>(std::move(socket), std::move(config)));
        });
    }
    void setPort(uint16_t value);
    void setInterface(std::optional<std::string> value);
    void setDomain(std::string value);
    void setName(std::string value);
    void setType(std::optional<std::string> value);
    void setTXTRecordDictionary(std::optional<TXTRecordDictionary> value);
    // The time-outs handed to every new connection (production values by default; tests
    // lower them).
    void setConnectionTimeouts(HTTPConnectionTimeouts value);
    // The most connections open at once, for the starts that follow; 0 (the default): derived
    // from the descriptor limit at each start (connectionLimitForDescriptors).
    void setMaxConnections(size_t value);
    // The budget the bodies of connections accepted from now on are held in (tests give a
    // small one); nullptr (the default): the process's, processRequestBodyBudget().
    void setRequestBodyBudget(std::shared_ptr<RequestBodyBudget> value);

    // What held connections may take in all, and what one idle connection takes.
    static constexpr size_t kConnectionMemoryBudget = size_t{256} << 20;
    static constexpr size_t kIdleConnectionBytes = size_t{24} << 10;
    static constexpr size_t kMaxConnectionsForMemory = kConnectionMemoryBudget / kIdleConnectionBytes;

    // What request bodies may hold in memory at once, in all connections: room for two bodies
    // of the largest length (HTTPConnection::kMaxRequestBodyLength, 100 MiB) at once, so that
    // two pages may store such documents together, while any number of clients that send
    // most of a body and then trickle keep the process well under half a gigabyte. Bodies of
    // more than kSmallRequestBodyLength leave kSmallRequestBodyReserve of it to smaller ones.
    // Bodies of at most kApiRequestBodyLength - an API call's: a version, a list, a batch of
    // APDUs, a getdoc with its cookie - are held outside the budget, with their connection's
    // own memory: however the budget is filled, a connection that is free sends its API calls.
    // They hold at most kApiRequestBodyLength for every connection the bound allows (6 MiB at
    // a bound of 768, 85 MiB at kMaxConnectionsForMemory).
    static constexpr uint64_t kRequestBodyMemoryBudget = uint64_t{256} << 20;
    static constexpr uint64_t kSmallRequestBodyLength = uint64_t{1} << 20;
    static constexpr uint64_t kSmallRequestBodyReserve = uint64_t{32} << 20;
    static constexpr uint64_t kApiRequestBodyLength = uint64_t{8} << 10;
    static_assert(kRequestBodyMemoryBudget - kSmallRequestBodyReserve >= 2 * HTTPConnection::kMaxRequestBodyLength);
    // The process's budget of request bodies, with the limits above: every server's unless it
    // is given another. Any thread.
    static const std::shared_ptr<RequestBodyBudget>& processRequestBodyBudget();

    // The bound on connections for a process that may open `descriptors` descriptors: all of
    // them but a reserve for everything else, a quarter of them, at least 32 and at most 256;
    // half of them when there are too few for that; and never more than
    // kMaxConnectionsForMemory. Never 0.
    static size_t connectionLimitForDescriptors(uint64_t descriptors);

    // Starts listening (synchronous on the server queue). On failure logs "%@: Failed to start
    // HTTP Server: %@", answers false and stores the socket layer's error in *errPtr.
    bool start(platform::Error* errPtr = nullptr);
    // Stops listening; unless keepExistingConnections, also stops every connection and web
    // socket and empties both lists (synchronous on the server queue).
    void stop(bool keepExistingConnections = false);

    // A new configuration for a connection: this server, the document root, the connection
    // queue. Used on the server queue.
    std::shared_ptr<HTTPConfig> config() const;

    // Any thread (a connection hands its web socket over from the connection queue): keeps
    // the web socket until it dies; one that has closed already is not kept.
    void addWebSocket(std::shared_ptr<WebSocket> ws);

    // Any thread, under the list's lock.
    size_t numberOfHTTPConnections() const;
    size_t numberOfWebSocketConnections() const;

    const std::shared_ptr<platform::DispatchQueue>& serverQueue() const { return serverQueue_; }
    const std::shared_ptr<platform::DispatchQueue>& connectionQueue() const { return connectionQueue_; }

    // Whether the process's network-service thread has been made (it is made on the first
    // publication only).
    static bool hasNetworkServiceThread();

    // Socket delegate calls (server queue).
    bool respondsTo(Call call) const override;
    void didAcceptNewSocket(const std::shared_ptr<AsyncSocket>& sock, const std::shared_ptr<AsyncSocket>& newSocket) override;

    // Network-service delegate calls (network-service thread).
    void netServiceDidPublish(const std::shared_ptr<platform::NetService>& sender) override;
    void netServiceDidNotPublish(const std::shared_ptr<platform::NetService>& sender,
                                 const std::map<std::string, long>& errorDict) override;

private:
    HTTPServer();
    bool onServerQueue() const;
    void connectionDidDie(const platform::Notification& notification);
    void webSocketDidDie(const platform::Notification& notification);
    void stopOnQueue(bool keepExistingConnections);
    void publishBonjour();
    void unpublishBonjour();

    std::shared_ptr<AsyncSocket> asyncSocket_;
    std::shared_ptr<platform::DispatchQueue> serverQueue_;
    std::shared_ptr<platform::DispatchQueue> connectionQueue_;

    // Touched only on serverQueue_.
    std::optional<std::string> documentRoot_;
    ConnectionClass connectionClass_;
    std::optional<std::string> interface_;
    uint16_t port_ = 0;
    std::shared_ptr<platform::NetService> netService_;
    std::string domain_ = "local.";
    std::optional<std::string> type_;
    std::string name_;
    std::optional<TXTRecordDictionary> txtRecordDictionary_;
    HTTPConnectionTimeouts connectionTimeouts_;
    size_t maxConnections_ = 0;
    std::shared_ptr<RequestBodyBudget> requestBodyBudget_;
    bool isRunning_ = false;

    mutable std::mutex connectionsLock_;
    core_detail::LiveObjectList<HTTPConnection> connections_;  // guarded by connectionsLock_
    mutable std::mutex webSocketsLock_;
    core_detail::LiveObjectList<WebSocket> webSockets_;  // guarded by webSocketsLock_

    platform::NotificationCenter::Token deathObserver_ = 0;
    platform::NotificationCenter::Token webSocketDeathObserver_ = 0;
};
