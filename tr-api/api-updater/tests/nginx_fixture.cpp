/*
 * Runs a private nginx on the loopback interface for tests, with its configuration, password file,
 * temporary paths and document root under one directory. The constructor prepares the directory
 * and the hashed credentials; start() then picks a port, writes the configuration and launches the
 * server, and url() gives the address of the port tried last. Call start() and check its result
 * before using url().
 */
#include "nginx_fixture.h"

#include <tr_testing/wait.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tr_test {

// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname. The socket is closed before returning, so another process can take the port before
// nginx binds it; start() retries for that reason. Returns 0 when either call fails.
int unusedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

namespace {

// A completed TCP connect is enough: no HTTP request is sent.
bool answers(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

NginxServer::NginxServer(const std::string& user, const std::string& password) : m_docroot(m_dir / "www")
{
    // nginx workers run without privileges and must read what is served.
    std::filesystem::permissions(m_dir.path(), std::filesystem::perms(0755));
    // The password reaches openssl through a file, never a command line.
    writeFile(m_dir / "password", password + "\n");
    RunResult hash = run({"openssl", "passwd", "-apr1", "-in", m_dir / "password"});
    // Only the hash is needed from here on, so the plain password does not stay on disk.
    std::remove((m_dir / "password").c_str());
    std::string line = hash.out.substr(0, hash.out.find('\n'));
    writeFile(m_dir / "htpasswd", user + ":" + line + "\n");
    writeFile(m_docroot + "/index.html", "root\n");
}

bool NginxServer::start()
{
    const std::string d = m_dir.path();
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = unusedPort();
        // The 64k limit is in bytes per second for each connection: a 1 MiB file takes about 16
        // seconds, long enough to observe a transfer in progress.
        const std::string conf =
            "worker_processes 1;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  access_log off;\n"
            "  client_body_temp_path " +
            d +
            "/client_body;\n"
            "  proxy_temp_path " +
            d +
            "/proxy;\n"
            "  fastcgi_temp_path " +
            d +
            "/fastcgi;\n"
            "  uwsgi_temp_path " +
            d +
            "/uwsgi;\n"
            "  scgi_temp_path " +
            d +
            "/scgi;\n"
            "  types { text/html html; application/zip zip; }\n"
            "  default_type application/octet-stream;\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            std::to_string(m_port) +
            ";\n"
            "    root " +
            m_docroot +
            ";\n"
            "    autoindex on;\n"
            "    location /production/ { auth_basic \"production\"; auth_basic_user_file " +
            d +
            "/htpasswd; }\n"
            "    location /slow/ { limit_rate 64k; }\n"
            // The substitution filter drops Content-Length: the size is never announced.
            "    location /chunked/ { limit_rate 64k; sub_filter_types *; sub_filter_once off;\n"
            "                         sub_filter 'no-such-text-anywhere' 'x'; }\n"
            "  }\n"
            "}\n";
        writeFile(m_dir / "nginx.conf", conf);
        // With "daemon off" nginx stays in the foreground, so m_nginx is the master process itself
        // and running() and kill() act on it.
        const std::string globals = "daemon off; pid " + d + "/nginx.pid; error_log stderr;";
        m_nginx.emplace(std::vector<std::string>{"nginx", "-p", d + "/", "-e", "stderr", "-c",
                                                 d + "/nginx.conf", "-g", globals});
        bool up = false;
        // Ends early when nginx exits, for example because the port was taken meanwhile; `up` then
        // stays false and the next attempt uses a new port.
        tr_testing::waitFor([&] { return (up = answers(m_port)) || !m_nginx->running(); },
                            std::chrono::seconds(5), std::chrono::milliseconds(50));
        if (up)
            return true;
        // SIGTERM: the master takes its worker along.
        m_nginx->kill(SIGTERM);
        m_nginx.reset();
    }
    return false;
}

NginxServer::~NginxServer()
{
    // Empty when start() was never called or every attempt failed.
    if (m_nginx)
        m_nginx->kill(SIGTERM);
}

std::string NginxServer::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

} // namespace tr_test
