// The interface list, ifconfig's subcommands, detach, and the network
// input queue with its handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/commands.h"
#include "drivers/driver_test_util.h"
#include "drivers/iface.h"
#include "kernel/proc.h"
#include "support/kernel_env.h"

using namespace drx;
using drx::test::run_cmd;
using drx::test::run_cmd_out;
using drx::test::scratch_iface;

namespace {

struct IfaceTest : ::testing::Test {
    void SetUp() override { test::kernel_up(); }
    void TearDown() override {
        // Leave only the loopback interface for the next test.
        while (iface_list != &loopback_iface) ASSERT_EQ(iface_detach(iface_list), 0);
    }
};

TEST_F(IfaceTest, LoopbackIsLastAndFoundInAnyCase) {
    iface* a = scratch_iface("ax0");
    EXPECT_EQ(iface_list, a);
    EXPECT_EQ(a->next, &loopback_iface);
    EXPECT_EQ(iface_find("LOOPBACK"), &loopback_iface);
    EXPECT_EQ(iface_find("AX0"), a);
    EXPECT_EQ(iface_find("ax"), nullptr);   // names are whole words, not prefixes
    EXPECT_EQ(loopback_iface.addr, 0x7f000001u);
    EXPECT_EQ(loopback_iface.mtu, 65535);
    auto r = run_cmd_out(cmd_ifconfig, {"ifconfig", "LOOPBACK"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_THAT(r.out, ::testing::MatchesRegex(
        "loopback IP addr 127\\.0\\.0\\.1 MTU 65535 Link encap None\n"
        "         flags 0x0 trace 0x0 netmask 0xffffffff broadcast 255\\.255\\.255\\.255\n"
        "         sent: ip 0 tot 0 idle [0-9]+:[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\n"
        "         recv: ip 0 tot 0 idle [0-9]+:[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\n"));
    r = run_cmd_out(cmd_ifconfig, {"ifconfig", "nosuch"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "Interface \"nosuch\" unknown\n");
    // Every interface, newest first, loopback last.
    r = run_cmd_out(cmd_ifconfig, {"ifconfig"});
    EXPECT_EQ(r.out.find("ax0 "), 0u);
    EXPECT_NE(r.out.find("\nloopback IP addr"), std::string::npos);
}

TEST_F(IfaceTest, EncapsulationMatchesTypeNamesByPrefix) {
    iface* ifp = scratch_iface("if0");
    struct row { const char* arg; const char* type; uint16_t code; };
    const row rows[] = {
        {"eth", "Ethernet", CL_ETHERNET}, {"e", "Ethernet", CL_ETHERNET}, {"ax", "AX25", CL_AX25},
        {"SLIP", "SLIP", CL_NONE},        {"n", "None", CL_NONE},          {"ETHERNET", "Ethernet", CL_ETHERNET},
    };
    for (const row& r : rows) {
        EXPECT_EQ(run_cmd(cmd_ifconfig, {"ifconfig", "if0", "encapsulation", r.arg}), 0) << r.arg;
        ASSERT_NE(ifp->itype, nullptr);
        EXPECT_STREQ(ifp->itype->name, r.type) << r.arg;
        EXPECT_EQ(ifp->type, r.code) << r.arg;
        EXPECT_EQ(ifp->send, ifp->itype->send) << r.arg;
    }
    // An unknown name changes nothing.
    auto r = run_cmd_out(cmd_ifconfig, {"ifconfig", "if0", "encapsulation", "foo"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "Encapsulation mode 'foo' unknown\n");
    EXPECT_STREQ(ifp->itype->name, "Ethernet");
    // A name longer than the type's is no match either.
    EXPECT_EQ(iface_set_encap(ifp, "ax25x"), -1);
}

TEST_F(IfaceTest, BindingToAx25SetsItsFlagsEveryTime) {
    iface* ifp = scratch_iface("if0");
    ASSERT_EQ(iface_set_encap(ifp, "AX25"), 0);
    EXPECT_EQ(ifp->flags & IF_AX25_DEFAULT_FLAGS, IF_AX25_DEFAULT_FLAGS);
    ifp->flags = IF_VC_MODE;
    ASSERT_EQ(iface_set_encap(ifp, "AX25"), 0);
    EXPECT_EQ(ifp->flags, IF_VC_MODE | IF_AX25_DEFAULT_FLAGS);
    // Without a name the operations stay as the driver set them.
    ifp->send = nullptr;
    ASSERT_EQ(iface_set_encap(ifp, nullptr), 0);
    EXPECT_EQ(ifp->send, nullptr);
}

TEST_F(IfaceTest, NetmaskTakesHexWithOrWithoutPrefix) {
    iface* ifp = scratch_iface("if0");
    for (const char* m : {"ffffff00", "0xffffff00", "FFFFFF00", "0XFFFFFF00"}) {
        ifp->netmask = 0;
        EXPECT_EQ(run_cmd(cmd_ifconfig, {"ifconfig", "if0", "netmask", m}), 0);
        EXPECT_EQ(ifp->netmask, 0xffffff00u) << m;
        EXPECT_EQ(mask_width(ifp->netmask), 24) << m;
    }
    EXPECT_EQ(mask_width(0), 0);
    EXPECT_EQ(mask_width(0xffffffff), 32);
    EXPECT_EQ(mask_width(0xff00ff00), 8);   // consecutive ones from the top only
}

TEST_F(IfaceTest, ForwardNeverPointsAtItselfAndDetachClearsIt) {
    iface* a = scratch_iface("a0");
    iface* b = scratch_iface("b0");
    EXPECT_EQ(run_cmd(cmd_ifconfig, {"ifconfig", "a0", "forward", "B0"}), 0);
    EXPECT_EQ(a->forw, b);
    EXPECT_EQ(run_cmd(cmd_ifconfig, {"ifconfig", "a0", "forward", "a0"}), 0);
    EXPECT_EQ(a->forw, nullptr);
    run_cmd(cmd_ifconfig, {"ifconfig", "a0", "forward", "b0"});
    EXPECT_EQ(run_cmd(cmd_ifconfig, {"ifconfig", "a0", "forward", "nosuch"}), 0);
    EXPECT_EQ(a->forw, nullptr);
    run_cmd(cmd_ifconfig, {"ifconfig", "a0", "forward", "b0"});
    EXPECT_EQ(run_cmd(cmd_detach, {"detach", "b0"}), 0);
    EXPECT_EQ(a->forw, nullptr);
    EXPECT_EQ(iface_find("b0"), nullptr);
}

TEST_F(IfaceTest, LoopbackCannotBeDetachedOrReaddressed) {
    iface* a = scratch_iface("a0");
    EXPECT_EQ(iface_detach(&loopback_iface), -1);
    auto r = run_cmd_out(cmd_detach, {"detach", "loopback"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "Can't detach loopback or encap interface\n");
    EXPECT_EQ(iface_list, a);
    EXPECT_EQ(a->next, &loopback_iface);
    EXPECT_EQ(run_cmd(cmd_detach, {"detach", "nosuch"}), 1);
    r = run_cmd_out(cmd_ifconfig, {"ifconfig", "loopback", "ipaddress", "10.1.2.3"});
    EXPECT_EQ(r.out, "Cannot change IP address !\n");
    EXPECT_EQ(loopback_iface.addr, 0x7f000001u);
    EXPECT_EQ(run_cmd(cmd_ifconfig, {"ifconfig", "a0", "ipaddress", "10.1.2.3"}), 0);
    EXPECT_EQ(a->addr, 0x0a010203u);
    EXPECT_EQ(run_cmd(cmd_ifconfig, {"ifconfig", "loopback", "description", "x"}), 0);
    EXPECT_EQ(loopback_iface.description, nullptr);
}

TEST_F(IfaceTest, DescriptionMtuAndLinkAddress) {
    iface* a = scratch_iface("a0");
    EXPECT_EQ(run_cmd(cmd_ifconfig, {"ifconfig", "a0", "description", "to the hill"}), 0);
    EXPECT_STREQ(a->description, "to the hill\n");
    EXPECT_EQ(run_cmd(cmd_ifconfig, {"ifconfig", "a0", "description", ""}), 0);
    EXPECT_EQ(a->description, nullptr);
    EXPECT_EQ(run_cmd(cmd_ifconfig, {"ifconfig", "a0", "mtu", "576"}), 0);
    EXPECT_EQ(a->mtu, 576);
    EXPECT_NE(run_cmd(cmd_ifconfig, {"ifconfig", "a0", "mtu", "70000"}), 0);
    EXPECT_EQ(a->mtu, 576);
    // A type without an address parser cannot take a link address.
    iface_set_encap(a, "SLIP");
    auto r = run_cmd_out(cmd_ifconfig, {"ifconfig", "a0", "linkaddress", "N0CALL"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "Can't set link address\n");
    EXPECT_EQ(a->hwaddr, nullptr);
    // AX.25 parses callsigns: the address is set, the description shown.
    iface_set_encap(a, "AX25");
    EXPECT_EQ(run_cmd(cmd_ifconfig, {"ifconfig", "a0", "linkaddress", "N0CALL-5"}), 0);
    ASSERT_NE(a->hwaddr, nullptr);
    EXPECT_EQ(a->hwaddr[6] & 0x1e, 5 << 1);
    run_cmd(cmd_ifconfig, {"ifconfig", "a0", "description", "to the hill"});
    r = run_cmd_out(cmd_ifconfig, {"ifconfig", "a0"});
    EXPECT_NE(r.out.find("         Link addr N0CALL-5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("         descr: to the hill\n"), std::string::npos) << r.out;
    // Too few words: the subcommand is not run.
    EXPECT_NE(run_cmd(cmd_ifconfig, {"ifconfig", "a0", "mtu"}), 0);
    EXPECT_EQ(a->mtu, 576);
}

TEST_F(IfaceTest, HandlesOfDetachedInterfacesResolveToNothing) {
    iface* a = scratch_iface("a0");
    uint32_t h = iface_handle(a);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(iface_handle(a), h);
    EXPECT_EQ(iface_from_handle(h), a);
    EXPECT_EQ(iface_from_handle(0), nullptr);
    EXPECT_EQ(iface_handle(nullptr), 0u);
    ASSERT_EQ(iface_detach(a), 0);
    EXPECT_EQ(iface_from_handle(h), nullptr);
    // A new record, even at the same address, gets a new handle.
    iface* b = scratch_iface("b0");
    EXPECT_NE(iface_handle(b), h);
    EXPECT_EQ(iface_from_handle(h), nullptr);
}

// The network process: counting, dispatch by type code, and frames whose
// interface went away while they were queued.
TEST_F(IfaceTest, NetworkProcessCountsAndDropsStaleFrames) {
    static proc* net = nullptr;
    if (!net) net = proc_create("network", 2048, network_proc, 0, nullptr, nullptr, 0);
    iface* a = scratch_iface("a0");
    iface* gone = scratch_iface("gone");
    test::run_ready();
    auto outstanding = [] { return mem_stats().allocs - mem_stats().frees; };
    uint32_t before = outstanding();

    // A frame for a dead interface, one of an unknown type, one for IP.
    ASSERT_EQ(net_input_enqueue(gone, CL_KISS, test::pkt_of({0x00, 1, 2, 3})), 0);
    ASSERT_EQ(iface_detach(gone), 0);
    ASSERT_EQ(net_input_enqueue(a, 3, test::pkt_of({1, 2, 3})), 0);
    ASSERT_EQ(net_input_enqueue(a, CL_SERIAL_LINE, test::pkt_of({0x45, 0})), 0);
    ASSERT_EQ(net_input_enqueue_irq(nullptr, CL_NONE, test::pkt_of({0x45, 0})), 0);
    EXPECT_TRUE(test::run_until([] { return net_input_queue == nullptr; }, 1000));
    test::run_ready();
    EXPECT_EQ(a->raw_recv, 2u);
    // Every frame was freed by its consumer (the stand-ins drop them); the
    // detached record and its name are gone too.
    EXPECT_EQ(outstanding(), before - 2);
}

} // namespace
