// node_sim: plays legacy PHP-node messages against a daemon and prints each reply.
//   node_sim [-z endpoint] [-f script] [-n requests] [-t timeout-ms] [-H hostname]
// Without a script it logs in and plays whole PHP requests (-n, default 1).

#include "node_sim.h"

#include <fstream>
#include <iostream>
#include <unistd.h>

// Exits with 0 when each step got a reply, 1 when at least one timed out, and 2 for a bad option
// or an unusable script. A NACK counts as a reply, so it is printed but does not change the exit
// code.
int main(int argc, char** argv)
{
    std::string endpoint = "tcp://127.0.0.1:10090", script, host = "node-sim";
    int requests = 1, timeoutMs = 5000;
    int opt;
    while ((opt = getopt(argc, argv, "z:f:n:t:H:h")) != -1) {
        switch (opt) {
        case 'z': endpoint = optarg; break;
        case 'f': script = optarg; break;
        case 'n': requests = std::atoi(optarg); break;
        case 't': timeoutMs = std::atoi(optarg); break;
        case 'H': host = optarg; break;
        default:
            std::cerr << "usage: node_sim [-z endpoint] [-f script] [-n requests] [-t timeout-ms] [-H hostname]\n";
            // getopt returns '?' for an unknown option or a missing argument, so those end with 2,
            // while -h ends with 0.
            return opt == 'h' ? 0 : 2;
        }
    }

    std::vector<nodesim::Step> steps;
    if (!script.empty()) {
        std::ifstream in(script);
        if (!in) {
            std::cerr << "cannot open " << script << "\n";
            return 2;
        }
        std::string error;
        steps = nodesim::parseScript(in, &error);
        if (!error.empty()) {
            std::cerr << script << ": " << error << "\n";
            return 2;
        }
    } else {
        steps.push_back({nodesim::LOGIN, nodesim::defaultPayload(nodesim::LOGIN, host), std::nullopt, std::nullopt});
        // One LOGIN serves all the requests. A count of zero or below, which is also what atoi
        // makes of text, leaves the LOGIN alone.
        for (int i = 0; i < requests; ++i)
            for (auto& step : nodesim::fullRequest())
                steps.push_back(std::move(step));
    }

    zmq::context_t context;
    // Declared after the context it refers to, so that its socket is closed before the context is
    // destroyed.
    nodesim::LegacyNode node(context, endpoint, timeoutMs);
    const auto replies = node.play(steps);
    int missing = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string name = steps[i].raw ? "RAW" : nodesim::typeName(steps[i].type);
        std::cout << name << " -> " << (replies[i] ? replies[i]->describe() : "no reply") << "\n";
        missing += replies[i] ? 0 : 1;
    }
    return missing ? 1 : 0;
}
