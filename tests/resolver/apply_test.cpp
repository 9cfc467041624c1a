// The resolver's and the shaper's apply against stand-ins of dnsmasq and
// tc: what is refused leaves what runs alone, and the leaf qdisc falls back
// to what the kernel has.
#include "sysconf/resolver.h"
#include "sysconf/shaper.h"
#include "tests/firewall/store_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class ServicesApply : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/webcfg-services-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        settings_.storePath = dir_ + "/config.db";
        settings_.dir = dir_;
        settings_.lanIf = "br-lan";
        settings_.wanIf = "wan0";
        settings_.nft = program("nft", "exit 0");  // never the kernel's tables from here
        settings_.resolverDir = dir_;
        // Resolvers never run as root: as root the stand-ins run as nobody,
        // who must reach them and their call log.
        settings_.resolverUser = geteuid() == 0 ? "nobody" : ::getpwuid(geteuid())->pw_name;
        // mkdtemp creates the directory with mode 0700, which would shut out nobody. 0755 lets
        // that user enter and read, though not create files.
        chmod(dir_.c_str(), 0755);
    }
    void TearDown() override {
        for (const char *name : {"lan", "upstream", "filter"}) {
            const std::string pid = read(std::string("resolver-") + name + ".pid");
            if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGKILL);
        }
        fs::remove_all(dir_);
    }

    // A stand-in program: its calls are logged, one line each.
    std::string program(const std::string &name, const std::string &body) {
        const std::string path = dir_ + "/" + name;
        // The call is logged before the body runs, so a call the body refuses is on record too. $*
        // joins the arguments with spaces, which is the form the tests search for.
        std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << dir_ << "/" << name << ".calls'\n" << body << "\n";
        chmod(path.c_str(), 0755);
        std::ofstream(dir_ + "/" + name + ".calls").flush();
        chmod((dir_ + "/" + name + ".calls").c_str(), 0666);
        return path;
    }
    // A file that does not exist gives an empty string, the same as an empty file, so callers
    // cannot tell the two apart.
    std::string read(const std::string &name) {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir_;
    config::Settings settings_;
};

TEST_F(ServicesApply, RefusedResolverConfigurationLeavesTheFileAndStartsNothing) {
    std::ofstream(dir_ + "/resolver-lan.conf") << "the configuration in force\n";
    // Only the --test call fails. A start would succeed and be logged, so a start made in spite of
    // the refusal would show up below.
    settings_.dnsmasq = program("dnsmasq", "case \"$1\" in --test) echo 'dnsmasq: bad option at line 3'; exit 1;; esac; exit 0");
    const sysconfig::ResolverPlan plan = sysconfig::planResolver(sysconfig::Blocklists{}, settings_);
    std::string state, why;
    EXPECT_FALSE(sysconfig::applyResolver(plan, settings_, state, why));
    EXPECT_NE(why.find("bad option at line 3"), std::string::npos) << why;
    EXPECT_NE(state.find("resolver lan: configuration refused, not running"), std::string::npos) << state;
    EXPECT_EQ(read("resolver-lan.conf"), "the configuration in force\n");
    // The newline at the end of the searched text matters: the check names resolver-lan.conf.new,
    // which would match without it.
    EXPECT_EQ(read("dnsmasq.calls").find("-C " + dir_ + "/resolver-lan.conf\n"), std::string::npos)
        << "nothing was started:\n" << read("dnsmasq.calls");
}

TEST_F(ServicesApply, CheckedConfigurationReplacesTheFileAndStarts) {
    // With exec the sleep takes over the shell's pid, so a signal to that pid ends it and leaves
    // no child behind.
    settings_.dnsmasq = program("dnsmasq", "[ \"$1\" = --test ] && exit 0; echo 'dnsmasq: started, version stand-in'; exec sleep 30");
    const sysconfig::ResolverPlan plan = sysconfig::planResolver(sysconfig::Blocklists{}, settings_);
    std::string state, why;
    EXPECT_TRUE(sysconfig::applyResolver(plan, settings_, state, why)) << why;
    const std::string calls = read("dnsmasq.calls");
    // Both lines are searched for as one text, which proves the order and that no other call came
    // between them.
    EXPECT_NE(calls.find("--test -C " + dir_ + "/resolver-lan.conf.new\n-C " + dir_ + "/resolver-lan.conf\n"),
              std::string::npos)
        << "checked as the candidate, then started from the file:\n" << calls;
    EXPECT_FALSE(fs::exists(dir_ + "/resolver-lan.conf.new"));
    EXPECT_NE(read("resolver-lan.conf").find("interface=br-lan\n"), std::string::npos);
}

// A server already on the filter's port answers every question; the filter
// started does not bind and ends. "started" must not be claimed on the
// other server's word.
TEST_F(ServicesApply, FilterIsStartedOnlyOnItsOwnAnswer) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(sysconfig::kFilterPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port has to be held before the apply runs. If something else on the machine has it, the
    // scene cannot be set up, so the test is skipped rather than failed.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        ::close(fd);
        GTEST_SKIP() << "127.0.0.1:" << sysconfig::kFilterPort << " is taken here";
    }
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    // The thread uses fd, stop and answered by reference. No ASSERT may stand between here and the
    // join: its early return would destroy a thread still joinable, which terminates the program.
    std::thread other([&] {
        timeval wait{0, 50000};
        // The 50 ms timeout makes recvfrom return even when nobody asks, so the loop gets to see
        // stop.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        while (!stop) {
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            // The read is limited to 496 bytes so that the 16-byte answer appended below still
            // fits in the 512.
            const ssize_t got = ::recvfrom(fd, q, sizeof q - 16, 0, reinterpret_cast<sockaddr *>(&from), &length);
            // 12 bytes is the length of a DNS header; the test also catches the -1 of a timeout.
            if (got < 12) continue;
            // NOERROR, one answer: 127.0.0.1 for whatever was asked.
            q[2] |= 0x80;
            q[3] = 0x80;
            q[7] = 1;
            // The name is a compression pointer to offset 12, where the question starts right
            // after the header. Then come type A, class IN, a TTL of 60 and 4 bytes of address.
            const unsigned char answer[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            std::memcpy(q + got, answer, sizeof answer);
            ::sendto(fd, q, static_cast<size_t>(got) + sizeof answer, 0, reinterpret_cast<sockaddr *>(&from), length);
            ++answered;
        }
    });
    settings_.dnsmasq = program("dnsmasq", "[ \"$1\" = --test ] && exit 0; echo 'dnsmasq: started, version stand-in'; exec sleep 30");
    // Alive for a while, as a filter is that fails to bind only after its start.
    settings_.dnsdist = program("dnsdist", "[ \"$1\" = --check-config ] && exit 0; sleep 1; echo 'Unable to bind to 127.0.0.1:5353'; exit 1");
    sysconfig::Blocklists lists;
    lists.domains.push_back("blocked.test");
    std::string state, why;
    EXPECT_FALSE(sysconfig::applyResolver(sysconfig::planResolver(lists, settings_), settings_, state, why));
    // The order counts: the thread reads from fd until it sees stop, so it is joined before the
    // descriptor is closed.
    stop = true;
    other.join();
    ::close(fd);
    // Without this the test could pass without the other server's answer ever having been put to
    // the filter check.
    EXPECT_GT(answered, 0) << "the other server was asked";
    EXPECT_EQ(state.find("resolver filter: started"), std::string::npos) << state;
    EXPECT_NE(state.find("resolver filter: not running"), std::string::npos) << state;
    EXPECT_NE(why.find("the name filter (dnsdist) did not start"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(dir_ + "/resolver-filter.pid")) << "no pid recorded for a filter that is not there";
}

struct LeafCase {
    const char *name;
    const char *kernelHas;  // the leaf kinds tc accepts, as a shell pattern
    const char *stateSays;
};

class LeafFallback : public ServicesApply, public ::testing::WithParamInterface<LeafCase> {};

TEST_P(LeafFallback, UsesTheFirstKindTheKernelHas) {
    const LeafCase &c = GetParam();
    // Calls other than -batch succeed. A batch is accepted only if its file gives handle 30: the
    // kind under test; with "cake", a batch holding "handle 30: fq_codel" fails as an unknown
    // kind, and one holding "handle 30: cake" goes through.
    settings_.tc = program("tc", std::string("[ \"$1\" = -batch ] || exit 0\n"
                                             "grep -q 'handle 30: ") + c.kernelHas + "' \"$2\" || { echo 'Error: Specified qdisc kind is unknown.'; exit 1; }");
    sysconfig::FirewallConfig config;
    config.ipQosEnabled = 1;
    config.ipQosDownlink = 8000;
    const sysconfig::Interfaces ifs{"br-lan", "wan0", 80};
    const sysconfig::ShaperPlan plan = sysconfig::planShaper(config, ifs);
    std::string state, why;
    EXPECT_TRUE(sysconfig::applyShaper(plan, settings_, ifs, state, why)) << why;
    EXPECT_NE(state.find(std::string("shaper downlink br-lan: htb, link 8000 kbit/s, 3 classes, leaves ") + c.stateSays),
              std::string::npos)
        << state;
}

// The last argument names each test after its case instead of its index. Such names may hold only
// letters, digits and underscores, hence "cake_only".
INSTANTIATE_TEST_SUITE_P(Kinds, LeafFallback,
                         ::testing::Values(LeafCase{"fq_codel", "fq_codel", "fq_codel"},
                                           LeafCase{"cake_only", "cake", "cake"},
                                           LeafCase{"neither", "pfifo", "pfifo"}),
                         [](const ::testing::TestParamInfo<LeafCase> &info) { return std::string(info.param.name); });

TEST_F(ServicesApply, WhenTcRefusesTheTreeNoneStays) {
    // Every batch is refused, whatever its leaf kind, while single commands succeed, so the
    // removal of the tree can be seen in the log.
    settings_.tc = program("tc", "[ \"$1\" = -batch ] && { echo 'Error: bad rate'; exit 1; }; exit 0");
    sysconfig::FirewallConfig config;
    config.ipQosEnabled = 1;
    config.ipQosUplink = 1000;
    const sysconfig::Interfaces ifs{"br-lan", "wan0", 80};
    std::string state, why;
    EXPECT_FALSE(sysconfig::applyShaper(sysconfig::planShaper(config, ifs), settings_, ifs, state, why));
    EXPECT_NE(why.find("bad rate"), std::string::npos) << why;
    EXPECT_NE(state.find("shaper uplink wan0: not shaping, tc refused the tree"), std::string::npos) << state;
    const std::string calls = read("tc.calls");
    // Searching back from size - 2 steps over the final newline and finds the one before the last
    // line, so the substring is the last command alone. It removes the root on br-lan, although
    // the limit was set for the uplink on wan0.
    EXPECT_EQ(calls.substr(calls.rfind('\n', calls.size() - 2) + 1), "qdisc del dev br-lan root\n")
        << "the half-built tree is taken down:\n" << calls;
}

// A stand-in tc whose root is our HTB; each batch is kept whole, and in
// the refused case a change in place is refused, as when the tree in force
// is not the one recorded.
struct InPlaceCase {
    const char *name;
    bool refused;
};

class TreeInPlace : public ServicesApply, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(TreeInPlace, ARuleAddedChangesOneClassOrTheTreeIsBuiltAnew) {
    // "qdisc show" reports an HTB root for whichever device is asked about. A batch is copied to
    // the batches file before it can be refused, so that file holds refused batches as well.
    settings_.tc = program("tc", std::string("case \"$1\" in\n"
                                          "  qdisc) [ \"$2\" = show ] && echo 'qdisc htb 1: root refcnt 2 r2q 10 default 0x30';;\n"
                                          "  -batch) cat \"$2\" >> '") + dir_ + "/batches'\n" +
                                  (GetParam().refused ? "    case \"$2\" in *.change.tc) echo 'Error: no such class'; exit 2;; esac;;\n" : "    ;;\n") +
                                  "esac\nexit 0");
    sysconfig::FirewallConfig config;
    config.ipQosEnabled = 1;
    config.ipQosDownlink = 8000;
    config.ipQosRules.push_back(fixture::qosRule("192.168.1.10", "192.168.1.10", 0, 1000));
    const sysconfig::Interfaces ifs{"br-lan", "wan0", 80};
    std::string state, why;
    ASSERT_TRUE(sysconfig::applyShaper(sysconfig::planShaper(config, ifs), settings_, ifs, state, why)) << why;
    // Drops the batches of the first apply, so that the file shows only what the second one sends.
    fs::remove(dir_ + "/batches");
    // The second rule differs in address and rate; its 2000 becomes the class rate of 2000kbit
    // below. Two rules on top of the 3 classes of a tree without rules make the 5 in the state.
    config.ipQosRules.push_back(fixture::qosRule("192.168.1.20", "192.168.1.20", 0, 2000));
    // Keeps text from the first apply from satisfying the searches below.
    state.clear();
    ASSERT_TRUE(sysconfig::applyShaper(sysconfig::planShaper(config, ifs), settings_, ifs, state, why)) << why;
    const std::string batches = read("batches");
    if (!GetParam().refused) {
        // Comparing the whole text also shows that no batch was sent for wan0. The quantum agrees
        // with HTB's rate / r2q: 2000 kbit/s is 250000 bytes/s, and divided by 10 gives 25000.
        EXPECT_EQ(batches, "class add dev br-lan parent 1:1 classid 1:102 htb rate 2000kbit ceil 2000kbit prio 2 quantum 25000\n"
                           "qdisc add dev br-lan parent 1:102 handle 102: fq_codel\n")
            << "only the new class and its leaf";
        EXPECT_NE(state.find("shaper downlink br-lan: htb, link 8000 kbit/s, 5 classes, leaves fq_codel, changed in place (2 tc commands)"),
                  std::string::npos) << state;
    } else {
        // A search and not a comparison, because the refused change batch is in the file too.
        EXPECT_NE(batches.find("qdisc add dev br-lan root handle 1: htb default 30\n"), std::string::npos)
            << "the whole tree again:\n" << batches;
        // The newline straight after fq_codel rules out a "changed in place" ending.
        EXPECT_NE(state.find("shaper downlink br-lan: htb, link 8000 kbit/s, 5 classes, leaves fq_codel\n"),
                  std::string::npos) << state;
        EXPECT_NE(state.find("shaper uplink wan0: htb, link not limited, 3 classes, leaves fq_codel, as it was\n"),
                  std::string::npos) << "the uplink had nothing to change:\n" << state;
    }
    // Holds in both cases: the record is the leaf kind on a first line, followed by the full tree,
    // even when only two commands were sent.
    EXPECT_EQ(read("shaper-downlink.inforce"), "# leaves fq_codel\n" + read("shaper-downlink.tc"))
        << "the record is the tree now in force";
}

INSTANTIATE_TEST_SUITE_P(Changes, TreeInPlace,
                         ::testing::Values(InPlaceCase{"taken", false}, InPlaceCase{"refused", true}),
                         [](const ::testing::TestParamInfo<InPlaceCase> &info) { return std::string(info.param.name); });

}  // namespace
