#pragma once

// Loopback ports for the tests' aria2c daemons, so that tests running side by side (and the
// machine user's own application) never share one.

#include "torrent/aria2c_daemon.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvio::test {

// `count` distinct TCP ports on 127.0.0.1 that were free a moment ago (all bound at once, then
// released). They are drawn at random below the kernel's ephemeral range: a port from that range
// can be handed to any outgoing connection, or to another test's bind, before aria2c binds it.
inline std::vector<quint16> freeLoopbackPorts(int count) {
    static std::mt19937 random(std::random_device{}());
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
        address.sin_port = htons(quint16(draw(random)));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            continue;
        }
        sockets.push_back(fd);
        ports.push_back(ntohs(address.sin_port));
    }
    if (int(ports.size()) < count)
        ADD_FAILURE() << "no free loopback port";
    for (const int fd : sockets)
        ::close(fd);
    return ports;
}

// Keeps the daemon on 127.0.0.1 and, given three ports, on those: RPC, DHT and the one listen
// port, in that order. With any other number its own ports stay.
inline void keepOnLoopbackPorts(Aria2cDaemonConfig &config, const std::vector<quint16> &ports) {
    if (ports.size() == 3) {
        config.rpcPort = ports[0];
        config.dhtPort = ports[1];
        config.listenPortFirst = ports[2];
        config.listenPortLast = ports[2];
    }
    config.loopbackOnly = true;
}

} // namespace tarvio::test
