#pragma once
// The TUN benchmarks' device: opened under a name of their own, given the client's
// address and a route to the one far host behind it, with the packet pump running on it.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "config/records.hpp"
#include "rt/runtime.hpp"
#include "tun-win/packet_pump.hpp"
#include "tun-win/wintun.hpp"

namespace tavo_bench {

// What the pump hands on: captured connections and UDP datagrams.
struct PumpedTun {
    rt::Receiver<std::unique_ptr<tun_win::TunTcpStream>> accepted;
    rt::Receiver<tun_win::TunUdpDatagram> udp;
};

// `who` names the benchmark in its error line. The pump runs on env.executor.
inline std::optional<PumpedTun> start_pumped_tun(const char* device_name, const std::string& far_host,
                                                 tun_win::TunPumpEnv env, const char* who) {
    config::TunConfig tun;
    tun.enabled = true;
    tun.interface_name = device_name;
    tun_win::WintunOpenHooks hooks;
    hooks.print = [](std::string_view) {};
    auto device = tun_win::open_wintun_adapter(tun, false, hooks);
    if (!device) {
        std::fprintf(stderr, "%s: %s\n", who, device.error().c_str());
        return std::nullopt;
    }
    const auto run = [](const std::string& command) { return std::system(command.c_str()) == 0; };
    if (!run(std::string("ip addr add 10.7.0.2/24 dev ") + device_name) ||
        !run("ip route add " + far_host + "/32 dev " + device_name))
        return std::nullopt;
    auto [atx, arx] = rt::Channel<std::unique_ptr<tun_win::TunTcpStream>>::bounded(tun_win::kAcceptChannelCapacity);
    auto [utx, urx] = rt::Channel<tun_win::TunUdpDatagram>::bounded(tun_win::kUdpIngressCapacity);
    tun_win::TunPumpInputs in;
    in.io = device->io;
    in.accept = std::move(atx);
    in.udp_ingress = std::move(utx);
    in.session = std::move(device->session);
    in.reader = std::move(device->reader);
    in.writer = std::move(device->writer);
    device->io.reset();
    const auto executor = env.executor;
    rt::spawn(executor, tun_win::tun_packet_pump(std::move(in), std::move(env)));
    return PumpedTun{std::move(arx), std::move(urx)};
}

}  // namespace tavo_bench
