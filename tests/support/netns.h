#pragma once
// Network namespaces of a test's own, so broadcast tests never touch the
// machine's real interfaces. Each namespace gets a name unique to the process
// and is deleted on destruction. Creating one needs root; tests skip otherwise.
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace quox::test {

class NetNs {
 public:
  /// Empty when this process can create namespaces, else the reason why not.
  static std::optional<std::string> unavailable_reason();

  /// Creates the namespace "quox-<tag>-<pid>-<n>" with its loopback up.
  /// Throws std::runtime_error on failure.
  explicit NetNs(const std::string& tag);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }

  /// Runs `ip -n <name> <args>`; throws std::runtime_error when it fails.
  void ip(const std::string& args) const;

  /// Adds a veth pair: `here_if` with `here_cidr` in this namespace and `there_if`
  /// with `there_cidr` in `there`, both up.
  void link(const std::string& here_if, const std::string& here_cidr, const NetNs& there,
            const std::string& there_if, const std::string& there_cidr) const;

  /// Runs `f` on a thread that has entered this namespace and returns its result.
  /// Sockets made there stay in the namespace; processes forked there run in it.
  template <class F>
  auto within(F&& f) const -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      std::thread t([&] {
        try {
          enter();
          f();
        } catch (...) {
          error = std::current_exception();
        }
      });
      t.join();
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<R> result;
      std::thread t([&] {
        try {
          enter();
          result.emplace(f());
        } catch (...) {
          error = std::current_exception();
        }
      });
      t.join();
      if (error) std::rethrow_exception(error);
      return std::move(*result);
    }
  }

 private:
  void enter() const;
  std::string name_;
};

}  // namespace quox::test
