// A real nginx on a free loopback port, serving a document root that the test
// fills: auto-indexed folders, /production/ behind basic authentication,
// /slow/ rate-limited and /chunked/ sent without a Content-Length.
#ifndef TR_UPDATER_NGINX_FIXTURE_H
#define TR_UPDATER_NGINX_FIXTURE_H

#include "test_support.h"

#include <optional>
#include <string>

namespace tr_test {

class NginxServer {
public:
    NginxServer(const std::string& user, const std::string& password);
    ~NginxServer();
    // Starts nginx; false when it did not answer in time.
    bool start();
    std::string url() const;
    const std::string& docroot() const { return m_docroot; }
    int port() const { return m_port; }

private:
    TempDir m_dir;
    std::string m_docroot;
    int m_port = 0;
    std::optional<tr_testing::Process> m_nginx;
};

// A loopback port that nothing listens on (bound and released).
int unusedPort();

} // namespace tr_test

#endif
