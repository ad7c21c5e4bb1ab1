"""Test support shared by the Python test suites and the Python peers that
C++ tests start; never installed.

    process    programs under test: start with captured output, wait with
               deadlines, stop and reap, free ports
    simulator  the cooler simulator on a pseudo-terminal
    websocket  WebSocket clients, servers and the services' parameter
               messages (python3-websockets)
    pytest_plugin  fixtures: pytest_plugins = ["trelvik_testing.pytest_plugin"]

Needs Debian's /usr/bin/python3 with python3-pytest (for the plugin) and
python3-websockets (for websocket).
"""
