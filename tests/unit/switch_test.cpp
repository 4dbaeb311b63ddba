// Exchanging the live connection with the saved records.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "control/connection.h"
#include "security/mechanism.h"
#include "state/state.h"
#include "platform/interrupt.h"

namespace {

// Each test starts with the primary connection live and all three records fresh. The client object
// is global, so whatever an earlier test left in it would otherwise be exchanged along with the
// new values.
class SwitchConnection : public testing::Test {
protected:
    void SetUp() override
    {
        client.proxy_active = 0;
        client.conn = connection_state{};
        client.saved_primary = connection_state{};
        client.saved_proxy = connection_state{};
    }
};

TEST_F(SwitchConnection, ExchangesWithTheSavedRecordsAndBack)
{
    // This reference names the live slot, not one particular connection. After a switch it would
    // show the other connection's values, so the checks below name the slots in full.
    connection_state& c = client.conn;
    c.is_connected = 1;
    c.host_name = "primary.example";
    c.control_socket = 7;
    // The two types differ on purpose, so an exchange that mixed up the fields would be noticed.
    c.transfer_type = type_ascii;
    c.current_type = type_image;
    c.store_unique = 1;
    c.ntrans_on = 1;
    c.ntrans_in = "ab";
    c.ntrans_out = "cd";
    c.control_level = level_safe;
    c.data_level = level_private;
    // The test keeps its own pointer so that it can check later that the same object comes back,
    // not merely an equal one.
    const std::shared_ptr<security::mechanism> mech = security::make("GSSAPI");
    c.security = mech;

    switch_connection(1);
    EXPECT_EQ(client.proxy_active, 1);
    // The second connection was never opened: not connected, empty name, levels clear.
    EXPECT_EQ(client.conn.is_connected, 0);
    EXPECT_EQ(client.conn.host_name, "");
    EXPECT_EQ(client.conn.store_unique, 0);
    EXPECT_EQ(client.conn.security, nullptr);
    EXPECT_EQ(client.conn.control_level, level_clear);
    EXPECT_EQ(client.conn.data_level, level_clear);
    EXPECT_EQ(client.saved_primary.host_name, "primary.example");
    EXPECT_EQ(client.saved_primary.control_socket, 7);

    client.conn.receive_unique = 1;  // a toggle of the second connection only
    // Switching back stores the second connection's record in saved_proxy. The toggle set just
    // above must therefore turn up there, and the live primary must still have it at 0.
    switch_connection(0);
    EXPECT_EQ(client.proxy_active, 0);
    EXPECT_EQ(client.conn.is_connected, 1);
    EXPECT_EQ(client.conn.host_name, "primary.example");
    EXPECT_EQ(client.conn.control_socket, 7);
    EXPECT_EQ(client.conn.transfer_type, type_ascii);
    EXPECT_EQ(client.conn.current_type, type_image);
    EXPECT_EQ(client.conn.store_unique, 1);
    EXPECT_EQ(client.conn.receive_unique, 0);
    EXPECT_EQ(client.conn.ntrans_in, "ab");
    EXPECT_EQ(client.conn.ntrans_out, "cd");
    EXPECT_EQ(client.conn.security, mech);
    EXPECT_EQ(client.conn.control_level, level_safe);
    EXPECT_EQ(client.conn.data_level, level_private);
    EXPECT_EQ(client.saved_proxy.receive_unique, 1);
}

TEST_F(SwitchConnection, SwitchingToTheLiveConnectionChangesNothing)
{
    client.conn.host_name = "h";
    // The primary is already live, so this request must return before it touches any field.
    switch_connection(0);
    EXPECT_EQ(client.proxy_active, 0);
    EXPECT_EQ(client.conn.host_name, "h");
    EXPECT_EQ(client.conn.control_level, level_none);  // not raised: no exchange happened
    switch_connection(1);
    client.conn.host_name = "second";
    // A second exchange here would bring "h" back into the live slot and move "second" into a
    // saved one.
    switch_connection(1);
    EXPECT_EQ(client.conn.host_name, "second");
    EXPECT_EQ(client.saved_primary.host_name, "h");
}

TEST_F(SwitchConnection, TextsAreCutToTheirLimitsBothWays)
{
    // Each text is longer than its limit, so each one has to be cut on its way into the saved
    // record: the 20 characters of ntrans_in become 16.
    client.conn.host_name = std::string(600, 'h');
    client.conn.ntrans_in = std::string(20, 'i');
    client.conn.ntrans_out = std::string(20, 'o');
    client.conn.nmap_in = std::string(300, 'n');
    client.conn.nmap_out = std::string(300, 'm');
    // The record coming in is too long as well, which checks the other direction: 30 characters
    // become 16, and 400 become 259.
    client.saved_proxy.ntrans_in = std::string(30, 'p');
    client.saved_proxy.nmap_out = std::string(400, 'q');
    switch_connection(1);
    EXPECT_EQ(client.saved_primary.host_name.size(), saved_host_name_limit);
    EXPECT_EQ(client.saved_primary.ntrans_in, std::string(16, 'i'));
    EXPECT_EQ(client.saved_primary.ntrans_out, std::string(16, 'o'));
    EXPECT_EQ(client.saved_primary.nmap_in.size(), nmap_limit);
    EXPECT_EQ(client.saved_primary.nmap_out.size(), nmap_limit);
    EXPECT_EQ(client.conn.ntrans_in, std::string(16, 'p'));
    EXPECT_EQ(client.conn.nmap_out, std::string(259, 'q'));
}

TEST_F(SwitchConnection, AnInterruptDuringTheSwitchTakesEffectAfterIt)
{
    interrupts::install();
    interrupts::jump_scope reader;
    interrupts::set_count(5);  // stale counts of earlier exchanges are dropped
    // raise returns only after the handler has run, so the signal is already recorded when
    // switch_connection starts. The switch must finish without throwing and must leave the signal
    // pending.
    raise(SIGINT);               // arrives while the fields are being exchanged
    EXPECT_NO_THROW(switch_connection(1));
    EXPECT_EQ(client.proxy_active, 1);
    EXPECT_EQ(interrupts::count(), 0);
    // The interrupt is still pending during this second switch, which must complete in the same
    // way.
    EXPECT_NO_THROW(switch_connection(0));
    EXPECT_EQ(client.proxy_active, 0);
    // The switch is complete; the next wait takes the interrupt.
    ASSERT_TRUE(interrupts::pending());
    EXPECT_THROW(interrupts::check(), interrupts::interrupt_jump);
}

}  // namespace
