#include "platform/owner_tables.hpp"

namespace platform {

TcpConnState tcp_state_from_table(std::uint32_t state) {
    if (state < 1 || state > 12) return TcpConnState::Unknown;
    return static_cast<TcpConnState>(state - 1);
}

}  // namespace platform
