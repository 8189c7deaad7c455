#pragma once
// A TCP relay on loopback that stands between a client (the daemon) and a server (a database), so
// that a test can make the server look frozen, down, or back again without touching the server:
//
//   TcpRelay relay("127.0.0.1", server_port);   // listens on a free loopback port, forwarding
//   ... point the client at relay.port() ...
//   relay.freeze();   // connections stay open, nothing moves either way, new ones hang in their
//                     // hand-shake: a server whose process stopped while its host still answers
//   relay.refuse();   // open connections are reset, new ones are reset at once: a server that is down
//   relay.forward();  // everything moves again; connections held by freeze() go on where they were
//   relay.cut();      // open connections are reset, new ones are taken as before: a server that
//                     // ends its sessions (cut(true): only the connection held by hold_at;
//                     // cut(false, 100): only those open for 100 ms)
//   relay.hold_at("COMMIT", true);  // forwards until a client sends the text; from there on that
//                     // connection is held as by freeze(), with the data that brought the text
//                     // delivered (the server takes the statement, its answer waits) or not (it
//                     // never reaches the server); with refuse() next, a connection that breaks
//                     // at its commit
//
// Every call returns once the relay's thread took the new state. The relay's thread ends with the
// object, which resets every connection it still holds.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class TcpRelay
{
public:
    enum class State { Forward, Freeze, Refuse };

    // Forwards to host:port (an IPv4 address). The relay listens before the constructor returns;
    // port() is 0 when it could not.
    TcpRelay(std::string host, uint16_t port);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    uint16_t port() const { return m_port; }

    void forward() { set(State::Forward); }
    void freeze() { set(State::Freeze); }
    void refuse() { set(State::Refuse); }
    // Resets the connections open now (with `held_only`, only the one hold_at holds, whose hold
    // then ends; with `older_than_ms`, only those open that long: sessions past their hand-shake)
    // and goes on forwarding.
    void cut(bool held_only = false, int older_than_ms = 0);
    // Once; the connections that do not send the text go on as before.
    void hold_at(const std::string& text, bool delivered);
    // Whether a connection is held by hold_at.
    bool holding() const { return m_holding; }

    // Connections accepted from clients so far.
    int accepted() const { return m_accepted; }

private:
    void set(State state);
    void run();

    std::string m_host;
    uint16_t m_server_port;
    uint16_t m_port = 0;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<int> m_accepted{0};
    std::string m_hold_text;
    bool m_hold_delivered = false;
    std::atomic<bool> m_holding{false};
    std::mutex m_mutex;
    State m_state = State::Forward;
    // The state the relay's thread works by, and how many changes it took.
    unsigned m_requested = 0;
    std::atomic<unsigned> m_taken{0};
    bool m_ending = false;
    // A cut asked for and not yet made.
    bool m_cut = false;
    bool m_cut_held_only = false;
    int m_cut_older_than_ms = 0;
    std::thread m_thread;
};
