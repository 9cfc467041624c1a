// A callable passed down for the length of one call and never kept: the
// object and one function that calls it. std::function would copy the
// callable and carry a manager for each lambda, about 80 bytes of device
// code apiece, for calls that never outlive their caller.
#pragma once

#include <type_traits>
#include <utility>

namespace webcfgd {

template <typename Signature>
class CallableRef;

template <typename Result, typename... Args>
class CallableRef<Result(Args...)> {
public:
    template <typename Callable,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, CallableRef>>>
    CallableRef(Callable &&callable)  // NOLINT: converts like std::function
        : object_(const_cast<void *>(static_cast<const void *>(&callable))),
          call_([](void *object, Args... args) -> Result {
              return (*static_cast<std::remove_reference_t<Callable> *>(object))(std::forward<Args>(args)...);
          }) {}

    Result operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void *object_;
    Result (*call_)(void *, Args...);
};

}  // namespace webcfgd
