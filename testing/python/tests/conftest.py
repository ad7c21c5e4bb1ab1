pytest_plugins = ["trelvik_testing.pytest_plugin"]
