#include "python_peer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

extern char** environ;

namespace tr_websocket::test {

namespace {

std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string bytesOf(const std::string& hex)
{
    std::string out;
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
        writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    return buffer.GetString();
}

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

} // namespace

std::string url(int port) { return "ws://127.0.0.1:" + std::to_string(port); }

PythonPeer PythonPeer::client(int port) { return PythonPeer({"client", url(port)}); }
PythonPeer PythonPeer::server() { return PythonPeer({"server"}); }
PythonPeer PythonPeer::swarm(int port, int count)
{
    return PythonPeer({"swarm", url(port), std::to_string(count)});
}

PythonPeer::PythonPeer(const std::vector<std::string>& args)
{
    // A peer that has gone must not take the test with it on a write.
    signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<std::string> all = {"/usr/bin/python3", TR_WS_PEER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    if (rc != 0) {
        throw std::runtime_error("posix_spawn");
    }
}

PythonPeer::PythonPeer(PythonPeer&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_in(std::exchange(other.m_in, -1)),
      m_out(std::exchange(other.m_out, -1)),
      m_pending(std::move(other.m_pending))
{
}

PythonPeer::~PythonPeer()
{
    kill();
    if (m_in >= 0) {
        ::close(m_in);
    }
    if (m_out >= 0) {
        ::close(m_out);
    }
}

void PythonPeer::kill()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

PeerEvent PythonPeer::next(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = m_pending.find('\n')) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{m_out, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return {};
        }
        char chunk[65536];
        const ssize_t n = read(m_out, chunk, sizeof chunk);
        if (n <= 0) {
            return {};
        }
        m_pending.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string line = m_pending.substr(0, end);
    m_pending.erase(0, end + 1);

    rapidjson::Document d;
    d.Parse(line.c_str(), line.size());
    PeerEvent e;
    if (d.HasParseError() || !d.IsObject()) {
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
    const std::string line = json + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(m_in, line.data() + done, line.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void PythonPeer::sendText(const std::string& text) { command(jsonCommand("send", "text", text)); }

void PythonPeer::sendBinary(const std::string& bytes)
{
    command(jsonCommand("send", "hex", hexOf(bytes)));
}

void PythonPeer::close(int code, const std::string& reason)
{
    command(R"({"cmd":"close","code":)" + std::to_string(code) + R"(,"reason":")" + reason + "\"}");
}

} // namespace tr_websocket::test
