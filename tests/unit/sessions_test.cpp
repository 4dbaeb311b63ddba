// The two sessions of the program: use_session chooses the one commands go to (live()), and
// each keeps its own state whichever is chosen.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "commands/program.h"
#include "platform/interrupt.h"
#include "program_reset.h"
#include "security/mechanism.h"
#include "state/state.h"

namespace {

class Sessions : public testing::Test {
protected:
    void SetUp() override { reset_program(); }
    void TearDown() override { reset_program(); }
};

TEST_F(Sessions, EachKeepsItsOwnStateWhicheverIsChosen)
{
    session& c = live();
    ASSERT_EQ(&c, &program().primary);
    c.is_connected = 1;
    c.host_name = "primary.example";
    c.control_socket = 7;
    c.transfer_type = type_ascii;
    c.current_type = type_image;
    c.store_unique = 1;
    c.ntrans_on = 1;
    c.ntrans_in = "ab";
    c.ntrans_out = "cd";
    c.control_level = level_safe;
    c.data_level = level_private;
    const std::shared_ptr<security::mechanism> mech = security::make("GSSAPI");
    c.security = mech;

    use_session(1);
    EXPECT_EQ(program().proxy_active, 1);
    ASSERT_EQ(&live(), &program().second);
    EXPECT_EQ(&other(), &program().primary);
    // The second connection was never opened: not connected, empty name, levels clear.
    EXPECT_EQ(live().is_connected, 0);
    EXPECT_EQ(live().host_name, "");
    EXPECT_EQ(live().store_unique, 0);
    EXPECT_EQ(live().security, nullptr);
    EXPECT_EQ(live().control_level, level_clear);
    EXPECT_EQ(live().data_level, level_clear);
    EXPECT_EQ(program().primary.host_name, "primary.example");
    EXPECT_EQ(program().primary.control_socket, 7);

    live().receive_unique = 1;  // a toggle of the second connection only
    use_session(0);
    EXPECT_EQ(program().proxy_active, 0);
    ASSERT_EQ(&live(), &program().primary);
    EXPECT_EQ(&other(), &program().second);
    EXPECT_EQ(live().is_connected, 1);
    EXPECT_EQ(live().host_name, "primary.example");
    EXPECT_EQ(live().control_socket, 7);
    EXPECT_EQ(live().transfer_type, type_ascii);
    EXPECT_EQ(live().current_type, type_image);
    EXPECT_EQ(live().store_unique, 1);
    EXPECT_EQ(live().receive_unique, 0);
    EXPECT_EQ(live().ntrans_in, "ab");
    EXPECT_EQ(live().ntrans_out, "cd");
    EXPECT_EQ(live().security, mech);
    EXPECT_EQ(live().control_level, level_safe);
    EXPECT_EQ(live().data_level, level_private);
    EXPECT_EQ(program().second.receive_unique, 1);
    // Both run under the one set of settings; only the second transfers with a partner.
    EXPECT_EQ(&program().primary.config, &config());
    EXPECT_EQ(&program().second.config, &config());
    EXPECT_EQ(program().second.is_proxy, 1);
    EXPECT_EQ(program().second.partner, &program().primary);
    EXPECT_EQ(program().primary.is_proxy, 0);
}

TEST_F(Sessions, ChoosingTheLiveSessionAgainChangesNothing)
{
    live().host_name = "h";
    live().control_level = level_private;
    use_session(0);
    EXPECT_EQ(program().proxy_active, 0);
    EXPECT_EQ(live().host_name, "h");
    EXPECT_EQ(live().control_level, level_private);  // untouched: nothing was exchanged
    use_session(1);
    live().host_name = "second";
    use_session(1);
    EXPECT_EQ(live().host_name, "second");
    EXPECT_EQ(program().primary.host_name, "h");
}

TEST_F(Sessions, TextsStayWholeWithTheirSessionBothWays)
{
    session& primary = program().primary;
    session& second = program().second;
    primary.host_name = std::string(600, 'h');
    primary.ntrans_in = std::string(20, 'i');
    primary.ntrans_out = std::string(20, 'o');
    primary.nmap_in = std::string(300, 'n');
    primary.nmap_out = std::string(300, 'm');
    second.ntrans_in = std::string(30, 'p');
    second.nmap_out = std::string(400, 'q');
    use_session(1);
    EXPECT_EQ(live().ntrans_in, std::string(30, 'p'));
    EXPECT_EQ(live().nmap_out, std::string(400, 'q'));
    EXPECT_EQ(live().host_name, "");
    use_session(0);
    EXPECT_EQ(live().host_name, std::string(600, 'h'));
    EXPECT_EQ(live().ntrans_in, std::string(20, 'i'));
    EXPECT_EQ(live().ntrans_out, std::string(20, 'o'));
    EXPECT_EQ(live().nmap_in, std::string(300, 'n'));
    EXPECT_EQ(live().nmap_out, std::string(300, 'm'));
    EXPECT_EQ(second.ntrans_in, std::string(30, 'p'));
    EXPECT_EQ(second.ntrans_out, "");
}

TEST_F(Sessions, AnInterruptWhileChoosingIsLeftForTheNextWait)
{
    interrupts::install();
    interrupts::jump_scope reader;
    interrupts::set_count(0);
    raise(SIGINT);               // arrives while a session is being chosen
    EXPECT_NO_THROW(use_session(1));
    EXPECT_EQ(program().proxy_active, 1);
    EXPECT_EQ(interrupts::count(), 0);   // neither taken nor counted here
    EXPECT_NO_THROW(use_session(0));
    EXPECT_EQ(program().proxy_active, 0);
    // The choice is complete; the next wait takes the interrupt.
    ASSERT_TRUE(interrupts::pending());
    EXPECT_THROW(interrupts::check(), interrupts::interrupt_jump);
}

}  // namespace
