// The JSON parameter client: one connection to a parameter server, text
// frames out, a value signal for every parameter received. See
// tr_websocket_endpoint.h for the message form and the sending operations;
// they return false while not connected.
#ifndef TR_WEBSOCKET_CLIENT_JSON_H
#define TR_WEBSOCKET_CLIENT_JSON_H

#include <cstdint>
#include <memory>
#include <string_view>

#include "tr_websocket_endpoint.h"
#include "websocket_signal.h"

namespace tr_websocket {

class websocket_client;

class CWEBClient : public CWEBEndpoint {
public:
    CWEBClient();
    ~CWEBClient() override;

    // Replaces the current client (stopping it) with a new one connecting to
    // ws://host:port. False when the address is rejected; connectSignal or
    // disconnectSignal tell how the attempt ends. Not to be called from a
    // slot of this object's signals (it would join the calling thread).
    bool start(std::string_view host, uint16_t port);
    void stop();
    bool isConnected() const;

    // Fire on the network thread.
    Signal<> connectSignal;
    Signal<> disconnectSignal;

protected:
    bool transmit(const char* data, std::size_t len) override;

private:
    std::shared_ptr<websocket_client> transport() const;

    struct Record;
    std::unique_ptr<Record> m_record;
};

} // namespace tr_websocket

#endif
