#pragma once
// A map with a fixed capacity that forgets its least recently used entry first: the
// per-flow tables of the UDP paths (peers, resolved names, routes, reply sources,
// candidates), which a flow must not let grow without bound. Looking an entry up with
// get() or setting it makes it the most recently used; contains() and for_each() do not.
//
// Keys are ordered (std::map) unless a hash is given, then hashed (std::unordered_map).
// An evicted entry is destroyed at once: values that own sockets, tasks or route leases
// let go of them then.

#include <cstddef>
#include <list>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace client::tun {

template <class K, class V, class Hash = void>
class LruMap {
    using Order = std::list<std::pair<K, V>>;
    using Index = std::conditional_t<std::is_void_v<Hash>, std::map<K, typename Order::iterator>,
                                     std::unordered_map<K, typename Order::iterator,
                                                        std::conditional_t<std::is_void_v<Hash>, std::hash<K>, Hash>>>;

public:
    // A capacity of 0 is taken as 1: the entry just set is always kept.
    explicit LruMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Inserts or replaces; the entry becomes the most recently used. When a new key finds
    // the map full, the least recently used entry goes first.
    V& put(const K& k, V v) {
        if (V* present = get(k)) {
            *present = std::move(v);
            return *present;
        }
        if (order_.size() >= capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(k, std::move(v));
        index_.emplace(k, order_.begin());
        return order_.front().second;
    }
    // The entry, made the most recently used; null when absent.
    V* get(const K& k) {
        auto it = index_.find(k);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }
    bool contains(const K& k) const { return index_.contains(k); }
    void erase(const K& k) {
        if (auto it = index_.find(k); it != index_.end()) {
            order_.erase(it->second);
            index_.erase(it);
        }
    }
    // Removes every entry for which `pred(key, value)` holds; the others keep their order.
    template <class F>
    std::size_t erase_if(F&& pred) {
        std::size_t n = 0;
        for (auto it = order_.begin(); it != order_.end();) {
            if (pred(std::as_const(it->first), it->second)) {
                index_.erase(it->first);
                it = order_.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        return n;
    }
    std::size_t size() const { return order_.size(); }
    // Visits every entry, most recently used first, without changing the order.
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [k, v] : order_) f(k, v);
    }

private:
    std::size_t capacity_;
    Order order_;
    Index index_;
};

}  // namespace client::tun
