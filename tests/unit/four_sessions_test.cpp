// Four sessions in one process, each against a scripted server of its own, with their commands
// interleaved: every session's replies, types, protection levels and owed replies stay its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include "control/ahead.h"
#include "control/command.h"
#include "control/reply.h"
#include "socket_pair.h"
#include "state/state.h"
#include "transfer/type.h"

namespace {

// A server on one end of a socket pair: answers each command line with a reply that names the
// server, until QUIT or the end of the connection.
class scripted_server {
public:
    scripted_server(int fd, int id) : fd_(fd), id_(id), thread_([this] { serve(); }) {}
    ~scripted_server()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;

private:
    std::string answer(const std::string& command) const
    {
        const std::string n = std::to_string(id_);
        if (command == "PWD") return "257 \"/home/server" + n + "\" is the current directory.\r\n";
        if (command == "TYPE A" || command == "TYPE I")
            return "200 Type set to " + command.substr(5) + " on server " + n + ".\r\n";
        // A multi-line reply whose inner lines would end another server's reply if mixed.
        if (command == "STAT") return "211-status of server " + n + "\r\n 211 inner\r\n211 id=server" + n + " end\r\n";
        if (command == "NOOP") return "200 NOOP on server " + n + ".\r\n";
        // A server that answers the transfer written behind a PORT before the PORT itself.
        if (command.compare(0, 5, "PORT ") == 0) return "150 Opening for f on server " + n + ".\r\n200 PORT ok.\r\n";
        if (command == "RETR f") return "226 Done on server " + n + ".\r\n";
        if (command == "QUIT") return "221 Bye from server " + n + ".\r\n";
        return "500 " + command + " not understood by server " + n + ".\r\n";
    }

    void serve()
    {
        std::string line;
        char c;
        while (recv(fd_, &c, 1, 0) == 1) {
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string reply = answer(line);
            if (send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
            if (line == "QUIT") return;
            line.clear();
        }
    }

    int fd_;
    int id_;
    std::thread thread_;
};

struct connected_session {
    std::unique_ptr<session> s;
    std::unique_ptr<scripted_server> server;
};

TEST(FourSessions, RepliesTypesLevelsAndOwedRepliesStayWithTheirSession)
{
    settings cfg;
    cfg.verbose = -1;   // nothing shown: the values are checked instead
    constexpr int count = 4;
    std::array<connected_session, count> c;
    const int levels[count] = {level_clear, level_safe, level_private, level_clear};
    for (int i = 0; i < count; i++) {
        int near = -1, far = -1;
        ASSERT_TRUE(open_socket_pair(near, far));
        c[i].s = std::make_unique<session>(cfg);
        c[i].s->control_socket = near;
        c[i].s->is_connected = 1;
        c[i].s->host_name = "server" + std::to_string(i);
        c[i].s->data_level = levels[i];
        c[i].server = std::make_unique<scripted_server>(far, i);
    }

    // Round one: each asks for its directory; every reply names its own server.
    for (int i = 0; i < count; i++) {
        const reply r = exchange(*c[i].s, "PWD");
        EXPECT_EQ(r.reply_class, 2);
        EXPECT_EQ(r.code, 257);
        EXPECT_NE(r.text.find("/home/server" + std::to_string(i)), std::string::npos) << r.text;
    }

    // Round two: the even sessions go to ascii, the odd ones to image, interleaved.
    for (int i = 0; i < count; i++) set_server_type(*c[i].s, i % 2 == 0 ? type_ascii : type_image, false);
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(c[i].s->current_type, i % 2 == 0 ? type_ascii : type_image) << i;
        EXPECT_NE(c[i].s->reply_text.find("server " + std::to_string(i)), std::string::npos) << c[i].s->reply_text;
    }

    // Session 1 writes a NOOP ahead; the others exchange meanwhile and read only their own
    // replies, and session 1 then awaits the owed one by its ticket.
    const ticket noop = write_ahead(*c[1].s, "NOOP");
    ASSERT_TRUE(static_cast<bool>(noop));
    EXPECT_EQ(owed_replies(*c[1].s), 1);
    for (int i : {0, 2, 3}) {
        EXPECT_EQ(owed_replies(*c[i].s), 0);
        const reply r = exchange(*c[i].s, "STAT", "id=");
        EXPECT_EQ(r.code, 211);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.value, "server" + std::to_string(i));
    }
    const reply owed_noop = await(*c[1].s, noop);
    EXPECT_EQ(owed_noop.code, 200);
    EXPECT_NE(owed_noop.text.find("server 1"), std::string::npos) << owed_noop.text;
    EXPECT_EQ(owed_replies(*c[1].s), 0);
    // A ticket already read is not read twice.
    EXPECT_EQ(await(*c[1].s, noop).code, reply_none);

    // Session 3 writes a PORT and a RETR ahead; its server answers the RETR's preliminary
    // reply first. Awaiting the PORT keeps that reply for the RETR, whose ticket then gives it
    // without reading, while session 0 exchanges in between.
    const ticket port = write_ahead(*c[3].s, "PORT 127,0,0,1,4,1");
    const ticket retr = write_ahead(*c[3].s, "RETR f");
    ASSERT_TRUE(static_cast<bool>(port) && static_cast<bool>(retr));
    EXPECT_EQ(exchange(*c[0].s, "NOOP").code, 200);
    const reply port_reply = await(*c[3].s, port);
    EXPECT_EQ(port_reply.code, 200);
    EXPECT_TRUE(answered_early(*c[3].s, retr));
    const reply preliminary = await(*c[3].s, retr);
    EXPECT_EQ(preliminary.reply_class, 1);
    EXPECT_EQ(preliminary.code, 150);
    EXPECT_NE(preliminary.text.find("server 3"), std::string::npos) << preliminary.text;
    EXPECT_EQ(read_reply(*c[3].s).code, 226);

    // Any other command reads what is owed first, then gets its own reply.
    ASSERT_TRUE(static_cast<bool>(write_ahead(*c[2].s, "NOOP")));
    const reply after_drain = exchange(*c[2].s, "PWD");
    EXPECT_EQ(after_drain.code, 257);
    EXPECT_EQ(owed_replies(*c[2].s), 0);

    // A search key asked for by one call is not looked for in the next one.
    EXPECT_FALSE(exchange(*c[2].s, "PWD").found);

    for (int i = 0; i < count; i++) {
        EXPECT_EQ(c[i].s->data_level, levels[i]) << i;
        EXPECT_EQ(c[i].s->control_level, level_clear) << i;
        EXPECT_EQ(c[i].s->security, nullptr) << i;
        EXPECT_FALSE(c[i].s->lost) << i;
        EXPECT_EQ(exchange(*c[i].s, "QUIT").code, 221);
        close(c[i].s->control_socket);
        c[i].s->control_socket = -1;
        c[i].server.reset();
    }
}

TEST(FourSessions, ALostServerEndsOnlyItsOwnSession)
{
    settings cfg;
    cfg.verbose = -1;
    std::array<connected_session, 4> c;
    std::array<int, 4> far{};
    for (int i = 0; i < 4; i++) {
        int near = -1;
        ASSERT_TRUE(open_socket_pair(near, far[i]));
        c[i].s = std::make_unique<session>(cfg);
        c[i].s->control_socket = near;
        c[i].s->is_connected = 1;
    }
    // Server 2 goes away; the others answer.
    close(far[2]);
    for (int i : {0, 1, 3}) c[i].server = std::make_unique<scripted_server>(far[i], i);

    const reply gone = exchange(*c[2].s, "PWD");
    EXPECT_TRUE(gone.lost);
    EXPECT_EQ(gone.reply_class, 4);
    EXPECT_EQ(gone.code, 421);
    EXPECT_TRUE(c[2].s->lost);
    EXPECT_EQ(c[2].s->is_connected, 0);
    EXPECT_EQ(c[2].s->control_socket, -1);
    for (int i : {0, 1, 3}) {
        EXPECT_FALSE(c[i].s->lost);
        const reply r = exchange(*c[i].s, "PWD");
        EXPECT_EQ(r.code, 257);
        EXPECT_NE(r.text.find("/home/server" + std::to_string(i)), std::string::npos) << r.text;
        close(c[i].s->control_socket);
        c[i].s->control_socket = -1;
        c[i].server.reset();
    }
}

}  // namespace
