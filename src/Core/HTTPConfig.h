// What a connection is handed when it is made: the server that made it (not owned: the server
// outlives its connections), the document root of the file lookup (none in this system), the
// queue the connection runs on (the server passes its one connection queue), the
// connection's time-outs, and the budget its request bodies are held in.
//
// Immutable once made; callable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Core/RequestBodyBudget.h"
#include "Platform/Dispatch/DispatchQueue.h"

class HTTPServer;

// The connection's time-outs in seconds. The production values are these; tests lower them
// to see a connection close without waiting half a minute. A request that one of the read
// deadlines ends is closed without a reply, as a read time-out always was.
struct HTTPConnectionTimeouts {
    // The idle deadline and the stall bound: a kept connection waits this long for the first
    // byte of its next request, and a request whose header or body sends nothing for this
    // long is ended.
    double read = 30.0;
    // A response header, a chunk size line or the chunk CRLF, the chunked footer, the
    // closing boundary of a multi-range body, and every error reply.
    double write = 30.0;
    // The request line and the whole header must have arrived this long after the request's
    // first byte, whatever the pace of its lines. A browser sends its header at once; shorter
    // than the idle deadline so that, when slow clients hold every connection the bound
    // allows, one that waited its turn in the listen backlog is still ended within a minute
    // of its connect.
    double header = 20.0;
    // A body, by length or chunked (its framing counted), must have arrived whole this long
    // after the header's end plus one second for every bodyMinRate bytes that have arrived:
    // after the grace, a body slower on average than bodyMinRate bytes a second is ended. A
    // body at any rate above it is never cut, however large its pieces.
    double bodyGrace = 20.0;
    double bodyMinRate = 500.0;
    // However fast its first bytes came, a body must have arrived whole this long after the
    // header's end: an early burst cannot buy hours of trickle. A page's body comes at
    // loopback speed (100 MiB in a few seconds); this leaves room for the longest wait a
    // legitimate request may spend queued behind others.
    double bodyCeiling = 300.0;
    // After a refusal that leaves a body unread (413, 503) the connection ends its sending
    // side and drops what the client still sends, until the client closes, sends nothing for
    // linger, or lingerCeiling has passed since the reply, however steadily it sends: a close
    // with unread bytes would reset the connection, and a client still sending its body would
    // lose the reply. A body at loopback speed is drained in a second or two; the ceiling, the
    // idle deadline's length, keeps a client from holding the connection by trickling.
    double linger = 5.0;
    double lingerCeiling = 30.0;
};

class HTTPConfig {
public:
    // initWithServer:documentRoot:queue: - the root is standardized (dot and dot-dot
    // components resolved, a trailing "/" removed except for the root itself), then one "/"
    // is appended when it still ends in "/"; the queue is kept when one is given.
    // The body budget: nullptr stands for the process's (HTTPServer::processRequestBodyBudget).
    static std::shared_ptr<HTTPConfig> initWithServer(std::weak_ptr<HTTPServer> server,
                                                      std::optional<std::string> documentRoot,
                                                      std::shared_ptr<platform::DispatchQueue> queue,
                                                      HTTPConnectionTimeouts timeouts = {},
                                                      std::shared_ptr<RequestBodyBudget> requestBodyBudget = nullptr);
    // initWithServer:documentRoot: - the root is kept unchanged and there is no queue (the
    // connection then makes its own); the process's body budget.
    static std::shared_ptr<HTTPConfig> initWithServer(std::weak_ptr<HTTPServer> server,
                                                      std::optional<std::string> documentRoot);

    // The server, or nullptr once it is gone.
    std::shared_ptr<HTTPServer> server() const { return server_.lock(); }
    const std::optional<std::string>& documentRoot() const { return documentRoot_; }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
    const HTTPConnectionTimeouts& timeouts() const { return timeouts_; }
    // Never nullptr.
    const std::shared_ptr<RequestBodyBudget>& requestBodyBudget() const { return requestBodyBudget_; }

    // The standardized form of a path (see initWithServer:documentRoot:queue:).
    static std::string standardizePath(const std::string& path);

private:
    HTTPConfig() = default;

    std::weak_ptr<HTTPServer> server_;
    std::optional<std::string> documentRoot_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    HTTPConnectionTimeouts timeouts_;
    std::shared_ptr<RequestBodyBudget> requestBodyBudget_;
};
