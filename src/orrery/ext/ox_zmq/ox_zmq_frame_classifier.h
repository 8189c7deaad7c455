#pragma once
// What the first body frame of a node message is, read from its first bytes only (never its
// payload): a version-3 RPC message (the magic "OR", version 1, kind 0 or 1) or a legacy frame, and
// whether it is request data that the worker hands to the decode pool (large request data, node
// data or a job-queue call, which a node can make of many small entries). Any thread.

#include <cstddef>
#include <cstdint>

namespace ZMQ {

class Message;

class FrameClassifier {
public:
    // Request data of this size or more is handled on the decode pool; smaller messages cost less
    // than the hand-over.
    static constexpr std::size_t PoolMessageBytes = 64 * 1024;

    // A version-3 RPC message, whose frames belong to the RPC framework.
    static bool isRpc(const uint8_t* bytes, std::size_t size);
    // Begins with the RPC magic, whatever its version: answered in the RPC framework's form.
    static bool looksRpc(const uint8_t* bytes, std::size_t size);
    // Request data decoded on the decode pool: large enough, and of a request-data service or a
    // legacy request-data type (code-trace chunks too: they are taken as they are).
    static bool isLargeRequestData(const Message& first);
};

} // namespace ZMQ
