#include "sandbox.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace tr_test {

const std::string kUser = "factory";
const std::string kPassword = "pass word!";
const std::string kNB = "ecosystem-2.07-48-abcdef012.zip";
// Same version as kNB with a build number one lower, 47 against 48.
const std::string kNBOld = "ecosystem-2.07-47-abcdef000.zip";
const std::string kProd = "ecosystem-2.07-50-abcdef012_0123456ab.zip";
// A runnable script rather than filler, so the installed copy can be started again and prints a
// line a test can look for.
const std::string kNewUpdater = "#!/bin/sh\necho new updater\n";

namespace {

// Before the mounts. The build tree may lie under a directory the tmpfs
// mounts hide: keep what the run needs in the work directory, which stays
// visible.
const char* kPrepare = R"SH(set -e
mkdir -p "$W/bin"
cp "$PROBE" "$W/bin/program"
cp -a "$LIBDIR"/libtr-updater.so* "$W/bin/"
cp "$WS_TOOLS" "$W/bin/ws_tools.py"
if [ -n "$WS_STEPS$SYSLOG" ]; then
  # Its support package beside it, where it looks first.
  cp -r "$(/usr/bin/python3 -B -c 'import trelvik_testing as t; print(t.__path__[0])')" "$W/bin/"
fi
)SH";

// Inside the mount namespace, with the tmpfs mounted.
const char* kScript = R"SH(set -e
WS_TOOLS="$W/bin/ws_tools.py"
export LD_LIBRARY_PATH="$W/bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
mkdir -p /opt/trelvik/bin /home/trelvik
cp -a "$W/seed/install/." /opt/trelvik/
# The updater's libraries where the board keeps them, and nowhere else: the
# build tree's copies are hidden.
if [ -n "$LIBS_IN_TREE" ]; then
  mkdir -p /opt/trelvik/lib
  cp -a "$W/bin"/libtr-updater.so* /opt/trelvik/lib/
  # A build tree under /tmp is hidden already.
  if [ -d "$LIBDIR" ]; then mount -t tmpfs tmpfs "$LIBDIR"; fi
  # The run path's empty entry means the working directory, still the hidden one.
  cd /
  export LD_LIBRARY_PATH="/opt/trelvik/lib${LD_LIBRARY_PATH#$W/bin}"
fi
[ -d "$W/seed/downloads" ] && cp -a "$W/seed/downloads" /home/trelvik/ecosystems
cp "$W/bin/program" /opt/trelvik/bin/updater
# Someone else's link where the staging directory goes.
if [ -n "$PLANT_LINK" ]; then
  mkdir /tmp/victim; echo keep > /tmp/victim/keep; ln -s /tmp/victim "/tmp/$PLANT_LINK"
fi
# A system log of our own: /dev gets a tmpfs with the few devices needed.
if [ -n "$SYSLOG" ]; then
  mkdir -p "$W/hostdev"; mount --bind /dev "$W/hostdev"
  mount -t tmpfs tmpfs /dev
  for n in null zero random urandom; do touch "/dev/$n"; mount --bind "$W/hostdev/$n" "/dev/$n"; done
  /usr/bin/python3 "$WS_TOOLS" syslog /dev/log "$W/syslog" &
  SINK=$!
  n=0; while [ ! -S /dev/log ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done
fi
OLD=$(md5sum < /opt/trelvik/bin/updater | cut -c1-32)
# Samples the executable's content while the install runs.
( n=0; while [ ! -e "$W/stop" ] && [ $n -lt 5000 ]; do
    md5sum < /opt/trelvik/bin/updater | cut -c1-32; n=$((n+1)); done ) > "$W/samples" &
SAMPLER=$!
set +e
if [ -n "$WS_STEPS" ]; then
  PATH="$W/stubs:$PATH" timeout -s KILL 150 /opt/trelvik/bin/updater "$@" &
  PID=$!
  /usr/bin/python3 "$WS_TOOLS" drive ws://127.0.0.1:9092 "$WS_STEPS" "$W/ws"
  echo "driver exit=$?"
  wait $PID
elif [ -n "$SIGINT_AFTER" ]; then
  PATH="$W/stubs:$PATH" /opt/trelvik/bin/updater "$@" &
  PID=$!
  sleep "$SIGINT_AFTER"
  kill -INT $PID
  wait $PID
else
  PATH="$W/stubs:$PATH" /opt/trelvik/bin/updater "$@"
fi
echo "probe exit=$?"
touch "$W/stop"; wait $SAMPLER
# The installed updater must still start.
if [ -n "$RERUN" ]; then
  PATH="$W/stubs:$PATH" /opt/trelvik/bin/updater $RERUN
  echo "rerun exit=$?"
fi
[ -n "$SINK" ] && kill $SINK && wait $SINK
echo "old=$OLD"
echo "now=$(md5sum < /opt/trelvik/bin/updater | cut -c1-32)"
echo "--- install"; (cd /opt/trelvik && find . -mindepth 1 ! -name updater | sort)
echo "--- downloads"; (cd /home/trelvik/ecosystems && find . -mindepth 1 | sort)
echo "--- tmp"; ls -A /tmp
echo "--- victim"; [ -d /tmp/victim ] && ls -A /tmp/victim
echo "--- ws"; [ -f "$W/ws" ] && cat "$W/ws"
echo "--- syslog"; [ -f "$W/syslog" ] && cat "$W/syslog"
echo "--- end"
)SH";

} // namespace

// The work directory lies under /var/tmp because run() covers /tmp, /home and /opt, and a
// directory there would vanish from the script that reads it.
Sandbox::Sandbox() : m_work("/var/tmp")
{
    writeFile(m_work / "run.sh", kScript);
    // $0 and $W expand when a stub runs, so one text serves all three: `systemctl restart x`
    // appends the line "systemctl restart x" to the record.
    const std::string recorder = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$W/record\"\n";
    // MOUNT_RC in the run's environment makes mounting fail for the program. The script's own
    // mounts reach the real command, as the stubs are put on PATH only for the updater.
    writeFile(m_work / "stubs/mount", recorder + "exit ${MOUNT_RC:-0}\n");
    writeFile(m_work / "stubs/systemctl", recorder + "exit 0\n");
    writeFile(m_work / "stubs/systemd-run", recorder + "exit 0\n");
    // Without the execute bit the PATH search would pass over a stub and find the real command.
    for (const char* stub : {"mount", "systemctl", "systemd-run"})
        fs::permissions(m_work / (std::string("stubs/") + stub), fs::perms(0755));
    // Must exist even when a test seeds nothing: the script copies it under `set -e`.
    fs::create_directories(m_work / "seed/install");
    writeFile(m_work / "record", "");
}

std::string Sandbox::run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& program)
{
    tr_testing::RunOptions options;
    options.env = {"W=" + m_work.path(), "PROBE=" + program, std::string("LIBDIR=") + TR_UPDATER_LIBDIR,
                   std::string("WS_TOOLS=") + TR_UPDATER_WS_TOOLS};
    // Both stages get the caller's entries: the first reads WS_STEPS and SYSLOG to decide what to
    // copy, the second to choose how to run.
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.joinOutput = true;
    const RunResult prepared = tr_testing::run({"/bin/sh", "-c", kPrepare}, options);
    // EXPECT, since ASSERT needs a void function; the second stage runs even after a failed
    // preparation.
    EXPECT_EQ(prepared.status, 0) << prepared.out;

    // /tmp is RAM on the board, and small.
    std::string staging;
    // "STAGING_SIZE=64m" gives "64m"; with several such entries the last one wins.
    for (const std::string& entry : env)
        if (entry.rfind("STAGING_SIZE=", 0) == 0)
            staging = entry.substr(entry.find('=') + 1);
    options.tmpfs = {{"/opt", ""}, {"/home", ""}, {"/tmp", staging}};
    // The word after the -c text becomes $0, so `args` start at $1 and reach the updater as "$@".
    std::vector<std::string> argv{"/bin/sh", "-c", ". \"$W/run.sh\"", "run.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = tr_testing::run(argv, options);
    // The script ends in an echo after `set +e`, so a failing program still gives 0 here; its own
    // code is in the "probe exit=" line.
    EXPECT_EQ(r.status, 0) << r.out;
    m_peakKb = r.peakKb;
    return r.out;
}

// Checksums of the installed executable in the order taken, repeats included. A third value
// besides the old and the new one would be content seen half-way.
std::vector<std::string> Sandbox::samples() const
{
    return lines(readFile(m_work / "samples"));
}

// Blank lines are kept, but a final newline adds none: "a\nb\n" gives two lines and empty text
// gives none.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Any "--- " line closes the open section, and the title must match in full. An unknown title
// gives the same empty result as an empty section.
std::vector<std::string> section(const std::string& out, const std::string& title)
{
    std::vector<std::string> result;
    bool inside = false;
    for (const auto& line : lines(out)) {
        if (line.rfind("--- ", 0) == 0) {
            inside = line == "--- " + title;
            continue;
        }
        if (inside)
            result.push_back(line);
    }
    return result;
}

// With key "probe exit" the line "probe exit=3" gives "3". A missing key cannot be told from an
// empty value.
std::string value(const std::string& out, const std::string& key)
{
    for (const auto& line : lines(out))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return {};
}

// Compares whole lines, so a part of a line is not a match.
bool has(const std::string& out, const std::string& line)
{
    const auto all = lines(out);
    return std::find(all.begin(), all.end(), line) != all.end();
}

NginxServer* ServerTest::server = nullptr;
bool ServerTest::started = false;

void ServerTest::SetUp()
{
    // Started by the first test rather than per suite, so that a failure
    // here fails a test instead of silently skipping it.
    if (!server) {
        server = new NginxServer(kUser, kPassword);
        makeEcosystem(
            nbPath() + kNB,
            {{"bin/updater", kNewUpdater}, {"www/index.html", "new page"}, {"lib/new.so", "new library"}});
        makeEcosystem(nbPath() + kNBOld, {{"www/index.html", "old page"}});
        writeFile(nbPath() + "readme.txt", "not an archive");
        makeEcosystem(server->docroot() + "/production/ecosystem/" + kProd, {{"www/p", "p"}});
        // The files are in place before the start. After a failure `server` is set already, so
        // later tests skip this block and fail at the assertion instead of waiting again.
        started = server->start();
    }
    ASSERT_TRUE(started) << "nginx did not start";
}

void ServerTest::TearDownTestSuite()
{
    delete server;
    // The null pointer makes a further suite built on this class start its own server instead of
    // using the deleted one.
    server = nullptr;
}

} // namespace tr_test
