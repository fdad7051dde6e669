#pragma once
// A map with a fixed capacity that forgets its least recently used entry first: the
// per-flow tables of the UDP paths, which a flow must not let grow without bound.

#include <cstddef>
#include <list>
#include <map>
#include <utility>

namespace client::tun {

template <class K, class V>
class LruMap {
public:
    explicit LruMap(std::size_t capacity) : capacity_(capacity) {}

    // Inserts or replaces; the entry becomes the most recently used.
    void put(const K& k, V v) {
        if (auto it = index_.find(k); it != index_.end()) {
            it->second->second = std::move(v);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        order_.emplace_front(k, std::move(v));
        index_[k] = order_.begin();
        if (order_.size() > capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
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
    std::size_t size() const { return order_.size(); }

private:
    std::size_t capacity_;
    std::list<std::pair<K, V>> order_;
    std::map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace client::tun
