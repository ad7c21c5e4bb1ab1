// The JSON parameter server: publishes named, typed values to every
// connected front end (binary frames) and emits a value signal for every
// parameter a front end sends. See tr_websocket_endpoint.h for the message
// form and the sending operations.
#ifndef TR_WEBSOCKET_H
#define TR_WEBSOCKET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tr_websocket_endpoint.h"
#include "websocket_server.h"

namespace tr_websocket {

class CWEBServer : public CWEBEndpoint {
public:
    CWEBServer();
    // Stops the server, then disconnects the value signals.
    ~CWEBServer() override;

    // The limits and allowed origins of the transports started from now on
    // (see ServerOptions); the defaults until this is called.
    void setServerOptions(const ServerOptions& options);
    ServerOptions serverOptions() const;

    // (Re)starts on a fresh transport listening on address:port; received
    // messages are dispatched to the value signals. Port 0 takes a free
    // port (listeningPort()).
    void startServer(uint16_t port, const std::string& address = kAnyAddress);
    // As startServer, but received messages are ignored.
    void startServerBinaray(uint16_t port, const std::string& address = kAnyAddress);
    void stopServer();

    // A byte buffer as it is, as one binary frame to every connection.
    bool sendInBinarayMode(const char* data, size_t len);

    // True while the transport listens.
    bool isRun() const;
    // The bound port while running, else 0.
    uint16_t listeningPort() const;

protected:
    bool transmit(const char* data, size_t len) override;

private:
    void start(uint16_t port, const std::string& address, bool dispatching);
    std::shared_ptr<websocket_server> transport() const;

    struct Record;
    std::unique_ptr<Record> m_record;
};

} // namespace tr_websocket

#endif
