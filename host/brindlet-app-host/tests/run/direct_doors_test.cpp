// Which addresses the direct-door list names, and the doors built from them.
#include "brindlet_app_host/run/direct_doors.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using namespace brindlet_app_host::run;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

TEST(DirectDoors, AddressTestAndClass) {
  struct Case {
    const char* address;
    bool passes;
    int cls;
  };
  const Case cases[] = {
      {"0.0.0.0", false, 3},        {"127.0.0.1", false, 3},     {"127.255.0.9", false, 3},
      {"255.255.255.255", false, 3}, {"224.0.0.251", false, 3},  {"239.1.2.3", false, 3},
      {"169.254.10.20", false, 3},   {"192.0.2.7", false, 3},    {"198.51.100.1", false, 3},
      {"203.0.113.9", false, 3},     {"10.1.2.3", true, 1},      {"172.16.0.1", true, 1},
      {"172.31.255.254", true, 1},   {"172.32.0.1", true, 3},    {"192.168.1.10", true, 1},
      {"100.64.0.1", true, 2},       {"100.127.255.255", true, 2}, {"100.128.0.1", true, 3},
      {"8.8.8.8", true, 3},          {"223.255.255.255", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto a = make_address_v4(c.address);
    EXPECT_EQ(passes_address_test(a), c.passes);
    EXPECT_EQ(address_class(a), c.cls);
  }
}

TEST(DirectDoors, InterfaceFilterKeepsTheSharedSpaceAndDropsVirtualNames) {
  // "my-Hyper-V-switch" has its telling word in the middle, so a pure prefix match would let it
  // through. "Bridge100" and "VMware Network" need the comparison to ignore case.
  const std::vector<InterfaceAddress> entries = {
      {"docker0", make_address_v4("100.70.1.2")},          // shared space: kept whatever the name
      {"vEthernet (WSL)", make_address_v4("172.20.0.1")},  // "veth" prefix once lower-cased
      {"eth0", make_address_v4("192.168.1.10")},
      {"br-1234", make_address_v4("10.0.0.1")},
      {"virbr0", make_address_v4("192.168.122.1")},
      {"vmnet8", make_address_v4("10.1.1.1")},
      {"vboxnet0", make_address_v4("10.2.2.2")},
      {"Bridge100", make_address_v4("10.3.3.3")},
      {"my-Hyper-V-switch", make_address_v4("10.4.4.4")},
      {"VirtualBox Host-Only", make_address_v4("10.5.5.5")},
      {"VMware Network", make_address_v4("10.6.6.6")},
      {"Loopback Pseudo", make_address_v4("10.7.7.7")},
      {"wlan0", make_address_v4("169.254.3.3")},  // fails the address test
      {"tun0", make_address_v4("8.8.4.4")},
  };
  // The first number is the position in the unfiltered list, so the survivors keep 0, 2 and 13
  // rather than being renumbered. They also stay in input order, here classes 2, 1, 3; ordering by
  // class shows up later, in what door_addresses returns.
  const std::vector<Candidate> expected = {
      {0, 2, make_address_v4("100.70.1.2")},
      {2, 1, make_address_v4("192.168.1.10")},
      {13, 3, make_address_v4("8.8.4.4")},
  };
  EXPECT_EQ(usable_interfaces(entries), expected);
}

TEST(DirectDoors, AddressChoice) {
  using List = std::vector<std::pair<std::string, DoorKind>>;
  const auto any = make_address("0.0.0.0");
  struct Case {
    const char* name;
    AddressSources sources;
    List expected;
  };
  const std::vector<Case> cases = {
      {"advertised shared space", {make_address("100.64.3.4"), any, std::nullopt, {}},
       {{"100.64.3.4", DoorKind::tailscale}}},
      {"advertised IPv6", {make_address("fd00::1"), any, std::nullopt, {}}, {{"fd00::1", DoorKind::lan}}},
      {"loopback", {std::nullopt, make_address("127.0.0.1"), make_address_v4("192.168.1.2"),
                    {{"eth0", make_address_v4("192.168.1.2")}}}, {}},
      {"IPv6 loopback", {std::nullopt, make_address("::1"), make_address_v4("192.168.1.2"), {}}, {}},
      {"one listening address", {std::nullopt, make_address("10.9.8.7"), std::nullopt, {}},
       {{"10.9.8.7", DoorKind::lan}}},
      {"primary first and listed once",
       {std::nullopt, any, make_address_v4("192.168.1.20"),
        {{"eth1", make_address_v4("8.8.8.8")},
         {"eth0", make_address_v4("192.168.1.20")},
         {"tailscale0", make_address_v4("100.100.1.1")}}},
       {{"192.168.1.20", DoorKind::lan}, {"100.100.1.1", DoorKind::tailscale}, {"8.8.8.8", DoorKind::lan}}},
      {"link-local primary is passed over",
       {std::nullopt, any, make_address_v4("169.254.10.20"), {{"eth0", make_address_v4("10.0.0.5")}}},
       {{"10.0.0.5", DoorKind::lan}}},
      {"five private addresses: the first four after sorting",
       {std::nullopt, make_address("::"), make_address_v4("10.0.0.9"),
        {{"a", make_address_v4("192.168.0.5")},
         {"b", make_address_v4("192.168.0.4")},
         {"c", make_address_v4("10.0.0.1")},
         {"d", make_address_v4("172.16.0.1")},
         {"e", make_address_v4("10.0.0.9")}}},
       {{"10.0.0.9", DoorKind::lan}, {"192.168.0.5", DoorKind::lan}, {"192.168.0.4", DoorKind::lan},
        {"10.0.0.1", DoorKind::lan}}},
      {"nothing found", {std::nullopt, any, std::nullopt, {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(door_addresses(c.sources), c.expected);
  }
}

TEST(DirectDoors, TwoDoorsPerAddressNativeFirst) {
  const auto doors = direct_doors({{"10.0.0.1", DoorKind::lan}, {"100.64.0.2", DoorKind::tailscale}}, 48302, "aa",
                                  48301, "bb");
  // Doors are grouped by protocol, not by address: both quic doors come before the first
  // webtransport one, and the address order repeats inside each group. Each group carries its own
  // port and certificate text.
  const std::vector<DirectDoor> expected = {
      {"10.0.0.1", "aa", 48302, "quic", DoorKind::lan},
      {"100.64.0.2", "aa", 48302, "quic", DoorKind::tailscale},
      {"10.0.0.1", "bb", 48301, "webtransport", DoorKind::lan},
      {"100.64.0.2", "bb", 48301, "webtransport", DoorKind::tailscale},
  };
  EXPECT_EQ(doors, expected);
  // Four doors yield two hosts, because each host is named once however many protocols it serves.
  EXPECT_EQ(door_hosts_text(doors), R"({"10.0.0.1", "100.64.0.2"})");
  EXPECT_EQ(door_hosts_text({}), "{}");
}

TEST(DirectDoors, RendezvousTellsOnlyAChange) {
  std::vector<DirectDoor> stored;
  const auto first = direct_doors({{"192.168.1.2", DoorKind::lan}, {"10.0.0.2", DoorKind::lan}}, 1, "n", 2, "w");
  EXPECT_EQ(rendezvous_change(stored, first), R"(rendezvous doors now {"10.0.0.2", "192.168.1.2"})");
  EXPECT_EQ(stored, first);
  // The same addresses and certificates on the next tick: nothing.
  EXPECT_EQ(rendezvous_change(stored, first), std::nullopt);
  // Only the WebTransport certificate changed: a change all the same.
  const auto renewed = direct_doors({{"192.168.1.2", DoorKind::lan}, {"10.0.0.2", DoorKind::lan}}, 1, "n", 2, "w2");
  // Certificates aren't part of the text, so this message is identical to the first one; the
  // non-empty return is what signals the change.
  EXPECT_EQ(rendezvous_change(stored, renewed), R"(rendezvous doors now {"10.0.0.2", "192.168.1.2"})");
  EXPECT_EQ(stored, renewed);
  // Off every network.
  EXPECT_EQ(rendezvous_change(stored, {}), "rendezvous doors now {}");
  EXPECT_TRUE(stored.empty());
}

// In a network namespace of its own (user and network namespaces, no
// privilege needed), a child sets up links, then discovers the direct doors of
// doors listening on 0.0.0.0 as the running host does. Veth pairs stand in for
// network cards (this kernel may have no dummy links); their names avoid the
// filtered prefixes except where a case wants one.
std::optional<std::string> doors_in_namespace(const std::string& setup) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // Both ids must be read before unshare: inside the new user namespace they are unmapped until
  // the map files are written, and would read as the overflow id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // The namespaces are entered in a child so that the test process keeps its own network. The
  // child also has a single thread, which unshare with CLONE_NEWUSER requires.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The kernel takes an id map in one write, so a short write counts as failure instead of being
    // continued.
    auto write_file = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY);
      if (fd < 0) return false;
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return ok;
    };
    // The order matters: without privilege, gid_map can be written only after setgroups is denied.
    // Each map makes the caller root inside the namespace, which ip needs to add links. A new
    // network namespace starts with its loopback down, hence "lo up" ahead of the setup.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        std::system(("exec >/dev/null 2>&1; ip link set lo up && " + setup).c_str()) != 0) {
      ::_exit(2);
    }
    // The advertised address stays unset, as it would otherwise replace everything discovered.
    AddressSources sources;
    sources.listen = make_address("0.0.0.0");
    sources.primary = primary_ipv4();
    sources.interfaces = interface_addresses();
    std::string out;
    for (const auto& d : direct_doors(door_addresses(sources), 1, "n", 2, "w")) {
      out += d.protocol + " " + d.host + " " + std::string(door_kind_word(d.kind)) + "\n";
    }
    const bool ok = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(ok ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[1024];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // An empty string and nullopt mean different things: the first is a child that ran well and
  // found no door, the second a setup, write or exit failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A veth pair with the address on its first end, both ends up.
std::string link(const std::string& name, const std::string& address) {
  // The peer end must be up too, since a veth end has no carrier while its peer is down. The text
  // ends in "&& " so that calls can be chained, and a command has to follow the last one.
  return "ip link add " + name + " type veth peer name " + name + "p && ip addr add " + address + " dev " + name +
         " && ip link set " + name + "p up && ip link set " + name + " up && ";
}

TEST(DirectDoors, DiscoveryInANetworkNamespace) {
  // A trial run with a setup that does nothing separates a machine that can't do this from a real
  // failure in the cases below.
  if (!doors_in_namespace("true")) GTEST_SKIP() << "no user and network namespaces here (unshare)";
  struct Case {
    const char* name;
    std::string setup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"loopback alone: no door", "true", ""},
      {"primary first, then by class; a bridge name and a down link are left out",
       link("lan0", "8.8.8.1/24") + link("lan1", "192.168.7.2/24") + link("docker0", "172.17.0.1/16") +
           link("ts0", "100.90.1.2/24") + "ip link add lan9 type veth peer name lan9p && ip addr add 10.9.9.9/24 dev lan9 && " +
           "ip route add default via 8.8.8.254 dev lan0",
       "quic 8.8.8.1 lan\nquic 192.168.7.2 lan\nquic 100.90.1.2 tailscale\n"
       "webtransport 8.8.8.1 lan\nwebtransport 192.168.7.2 lan\nwebtransport 100.90.1.2 tailscale\n"},
      {"five usable addresses: four, so eight doors",
       link("lan1", "10.0.0.1/24") + link("lan2", "10.0.1.1/24") + link("lan3", "10.0.2.1/24") +
           link("lan4", "10.0.3.1/24") + link("lan5", "10.0.4.1/24") + "ip route add default via 10.0.2.254 dev lan3",
       "quic 10.0.2.1 lan\nquic 10.0.0.1 lan\nquic 10.0.1.1 lan\nquic 10.0.3.1 lan\n"
       "webtransport 10.0.2.1 lan\nwebtransport 10.0.0.1 lan\nwebtransport 10.0.1.1 lan\nwebtransport 10.0.3.1 lan\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A setup built from link() calls alone would end in "&& ", which the shell rejects as
    // incomplete, so "true" closes the chain.
    auto got = doors_in_namespace(c.setup + (c.setup.ends_with("&& ") ? "true" : ""));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
  }
}

}  // namespace
