/*
 * Talks to a child process in lines of JSON: each command goes out as one object on a line, and
 * each line that comes back is turned into a PeerEvent. The factories differ just in the arguments
 * they start the process with. Events are consumed as they are read, so one that waitFor() skips
 * is gone, and a test has to wait for events in the order they arrive.
 */
#include "python_peer.h"

#include <cstdio>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace tr_websocket::test {

namespace {

std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned, or those from 0x80 up could give a negative index into
    // digits. 0xC3 becomes "c3".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string bytesOf(const std::string& hex)
{
    std::string out;
    // Comparing i + 1 keeps the empty string from underflowing and leaves out an odd last digit.
    // std::stoi throws on a pair that does not start with a hex digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

std::string jsonCommand(const char* cmd, const char* key, const std::string& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("cmd");
    writer.String(cmd);
    if (key) {
        writer.Key(key);
        // The length is passed so that zero bytes inside the value survive. The writer escapes
        // these and line breaks, which keeps the command on a single line. A null key leaves just
        // "cmd".
        writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    return buffer.GetString();
}

// A missing member and one that is not a string both give "", the same as an empty string.
std::string member(const rapidjson::Document& d, const char* name)
{
    const auto it = d.FindMember(name);
    if (it == d.MemberEnd() || !it->value.IsString()) {
        return "";
    }
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

int number(const rapidjson::Document& d, const char* name, int otherwise)
{
    const auto it = d.FindMember(name);
    return it != d.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : otherwise;
}

std::vector<std::string> peerArgv(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"/usr/bin/python3", TR_WS_PEER};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

} // namespace

std::string url(int port)
{
    return "ws://127.0.0.1:" + std::to_string(port);
}

PythonPeer PythonPeer::client(int port)
{
    return PythonPeer({"client", url(port)});
}
PythonPeer PythonPeer::server()
{
    return PythonPeer({"server"});
}
PythonPeer PythonPeer::swarm(int port, int count)
{
    return PythonPeer({"swarm", url(port), std::to_string(count)});
}

PythonPeer::PythonPeer(const std::vector<std::string>& args) : m_process(peerArgv(args)) {}

void PythonPeer::kill()
{
    m_process.kill();
}

PeerEvent PythonPeer::next(std::chrono::milliseconds limit)
{
    const std::optional<std::string> line = m_process.readLine(limit);
    if (!line) {
        return {};
    }

    rapidjson::Document d;
    d.Parse(line->c_str(), line->size());
    PeerEvent e;
    if (d.HasParseError() || !d.IsObject()) {
        // Differs from the empty name that means no line came, so waitFor() skips a line it cannot
        // parse instead of giving up.
        e.event = "garbage";
        return e;
    }
    e.event = member(d, "event");
    e.kind = member(d, "kind");
    e.data = e.kind == "binary" ? bytesOf(member(d, "hex")) : member(d, "text");
    e.code = number(d, "code", -1);
    e.reason = member(d, "reason");
    e.port = number(d, "port", 0);
    e.opened = number(d, "opened", 0);
    e.received = number(d, "received", 0);
    return e;
}

PeerEvent PythonPeer::waitFor(const std::string& event, std::chrono::milliseconds limit)
{
    // Set once, so skipped events use up the same limit: if one arrives after 15 of 20 seconds,
    // the next read gets the remaining 5.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        PeerEvent e = next(left);
        if (e.event.empty() || e.event == event) {
            return e;
        }
    }
}

void PythonPeer::command(const std::string& json)
{
    m_process.write(json + "\n");
}

void PythonPeer::sendText(const std::string& text)
{
    command(jsonCommand("send", "text", text));
}

void PythonPeer::sendBinary(const std::string& bytes)
{
    command(jsonCommand("send", "hex", hexOf(bytes)));
}

void PythonPeer::close(int code, const std::string& reason)
{
    // Built by hand because the code has to be a JSON number, and jsonCommand() writes strings
    // only.
    command(R"({"cmd":"close","code":)" + std::to_string(code) + R"(,"reason":")" + reason + "\"}");
}

} // namespace tr_websocket::test
