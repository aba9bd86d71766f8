// What an idle TLS connection holds: counted through the test tools' allocation count, which
// this program also hands to OpenSSL as its allocator, so that the library's record buffers
// count beside the socket's own read-ahead blocks.
#include "AsyncSocket/AsyncSocket.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>

#include "AsyncSocket/SocketTestSupport.h"
#include "AsyncSocket/TlsTestSettings.h"
#include "tools/AllocationCount.h"
#include "tools/OpenSslAllocationCount.h"

namespace {

using namespace socket_test;

const ByteBuffer kCRLF = AsyncSocket::CRLFData();

// A blocking OpenSSL client that gives its own record buffers back once it has its reply, so
// that the buffers counted while it waits are the server's.
class LeanTlsClient {
public:
    explicit LeanTlsClient(int fd) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd);
    }
    ~LeanTlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ERR_clear_error();
    }
    LeanTlsClient(const LeanTlsClient&) = delete;
    LeanTlsClient& operator=(const LeanTlsClient&) = delete;

    // Handshake, one line sent, then a reply of `length` bytes read whole; the bytes that
    // came, or fewer on failure.
    size_t exchange(const std::string& line, size_t length) {
        size_t written = 0;
        if (SSL_connect(ssl_) != 1 || SSL_write_ex(ssl_, line.data(), line.size(), &written) != 1) return 0;
        std::string buffer(16384, '\0');
        size_t got = 0;
        while (got < length) {
            size_t n = 0;
            if (SSL_read_ex(ssl_, buffer.data(), std::min(buffer.size(), length - got), &n) != 1) break;
            got += n;
        }
        SSL_free_buffers(ssl_);
        return got;
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

struct IdleCase {
    const char* name;
    size_t requestBytes;  // the line the peer sends, its CRLF included
    size_t replyBytes;
};

// A line longer than a record arrives in pieces, read ahead into the socket's pre-buffers; a
// short reply goes out at once, a long one fills the descriptor and waits in the TLS layer
// until the peer reads it.
constexpr IdleCase kIdleCases[] = {
    {"long line, short reply", 20000, 5},
    {"long line, reply that waited for the peer", 20000, 16u << 20},
};

class AsyncSocketTlsMemory : public AcceptedSocketTest, public ::testing::WithParamInterface<IdleCase> {};

// An idle connection waits for its next request with nothing to read or write: it needs no
// record buffer of the TLS library, no block of encrypted bytes that waited for a slow peer
// and no read-ahead block of its own. Before, each connection kept them all for its life, as
// large as its largest request had made them.
TEST_P(AsyncSocketTlsMemory, RegressionAnIdleConnectionHoldsNoBuffer) {
    ASSERT_TRUE(testtools::openSslAllocationsCounted()) << "OpenSSL allocated before the counting allocator could be set";
    const IdleCase& idle = GetParam();
    // Counted once the socket is accepted.
    const int64_t before = testtools::liveBuffers();

    sock->startTLS(serverSettings());
    sock->readDataToData(kCRLF, -1, 1);
    LeanTlsClient tlsClient(client);
    size_t replied = 0;
    std::string request = std::string(idle.requestBytes - 2, 'q') + "\r\n";
    std::thread peer([&] { replied = tlsClient.exchange(request, idle.replyBytes); });
    auto line = read(1);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->data, request);
    sock->writeData(ByteBuffer(idle.replyBytes, 'r'), -1, 2);
    peer.join();
    ASSERT_EQ(replied, idle.replyBytes);
    ASSERT_TRUE(f.delegate->waitFor(Call::DidWriteData, sock, 2));
    // What the test itself keeps of the line goes first: only the connection's blocks count.
    line.reset();
    f.delegate->clear();
    std::string().swap(request);

    // The next request is awaited, as a kept HTTP connection does; the getter runs on the
    // socket queue after the read request, so the socket waits for the descriptor by then.
    sock->readDataToData(kCRLF, -1, 3);
    ASSERT_TRUE(sock->isSecure());
    EXPECT_LE(testtools::liveBuffers(), before);
}

INSTANTIATE_TEST_SUITE_P(Replies, AsyncSocketTlsMemory, ::testing::ValuesIn(kIdleCases),
                         [](const ::testing::TestParamInfo<IdleCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

}  // namespace
