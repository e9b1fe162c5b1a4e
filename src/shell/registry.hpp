#pragma once
// One shared object per type, registered at start and looked up by type in
// command handlers. Written only while the application is assembled.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace norva::shell {

class StateRegistry {
 public:
  template <class T>
  void add(std::shared_ptr<T> state) {
    const std::type_index key(typeid(T));
    if (states_.contains(key)) {
      // Assembling the application twice with the same state is a programming error.
      std::fprintf(stderr, "state registered twice: %s\n", typeid(T).name());
      std::abort();
    }
    states_.emplace(key, std::static_pointer_cast<void>(std::move(state)));
    order_.push_back(key);
  }

  template <class T>
  T* find() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <class T>
  T& get() const {
    T* s = find<T>();
    if (s == nullptr) {
      std::fprintf(stderr, "state not registered: %s\n", typeid(T).name());
      std::abort();
    }
    return *s;
  }

  const std::vector<std::type_index>& order() const { return order_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> order_;
};

}  // namespace norva::shell
