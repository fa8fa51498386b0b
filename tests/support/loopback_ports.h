#pragma once

// Loopback ports for the tests' aria2c daemons, so that tests running side by side (and the
// machine user's own application) never share one.

#include "torrent/aria2c_daemon.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvio::test {

// `count` distinct TCP ports on 127.0.0.1 that were free a moment ago (all bound at once, then
// released), never one this process was given before. They are drawn at random below the
// kernel's ephemeral range: a port from that range can be handed to any outgoing connection, or
// to another test's bind, before aria2c binds it. aria2c binds its peer port only when the first
// torrent starts, so a port handed out earlier in this process may still look free.
inline std::vector<quint16> freeLoopbackPorts(int count) {
    static std::mt19937 random(std::random_device{}());
    static std::set<int> given;
    std::uniform_int_distribution<int> draw(20000, 32000);
    std::vector<int> sockets;
    std::vector<quint16> ports;
    for (int attempt = 0; attempt < 1000 && int(ports.size()) < count; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int port = draw(random);
        address.sin_port = htons(quint16(port));
        if (given.count(port) || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            continue;
        }
        sockets.push_back(fd);
        given.insert(port);
        ports.push_back(quint16(port));
    }
    if (int(ports.size()) < count)
        ADD_FAILURE() << "no free loopback port";
    for (const int fd : sockets)
        ::close(fd);
    return ports;
}

// Keeps the daemon on 127.0.0.1 and, given three ports, on those: RPC, DHT and the first of its
// listen ports, in that order. With any other number its own ports stay. The listen ports are a
// short range: aria2c binds one only when a torrent starts, long after the port was seen free,
// and takes the next of the range when another program got there first.
inline constexpr quint16 kListenPortSpan = 8;

inline void keepOnLoopbackPorts(Aria2cDaemonConfig &config, const std::vector<quint16> &ports) {
    if (ports.size() == 3) {
        config.rpcPort = ports[0];
        config.dhtPort = ports[1];
        config.listenPortFirst = ports[2];
        config.listenPortLast = quint16(ports[2] + kListenPortSpan - 1);
    }
    config.loopbackOnly = true;
}

} // namespace tarvio::test
