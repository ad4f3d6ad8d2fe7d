/*
 * Supplies a Backend that stands in for an engine that cannot be used, so code holding a
 * BackendPtr can call it without first checking for absence. Each operation that returns a Result
 * or a Status goes through one private helper, which builds the same error from the stored engine
 * name. The three descriptive queries return default-constructed values instead. UnavailableError
 * composes that error, and Unavailable wraps the class in a shared pointer.
 */
#include "engine/unavailable.h"

#include "engine/errors.h"
#include "base/text.h"

namespace quorl::engine {
namespace {

class UnavailableBackend final : public Backend {
 public:
  explicit UnavailableBackend(std::string name) : name_(std::move(name)) {}

  // A default-constructed value, which callers read as having no capabilities at all.
  engine::Capabilities Capabilities() override { return {}; }
  Result<Network> CreateNetwork(const ContextPtr&, const NetworkSpec&) override { return fail(); }
  Result<Volume> CreateVolume(const ContextPtr&, const VolumeSpec&) override { return fail(); }
  Result<std::vector<DiskRow>> DiskUsage(const ContextPtr&) override { return fail(); }
  Result<Stream> Down(const ContextPtr&, const stack::Stack&) override { return fail(); }
  Result<std::shared_ptr<ExecSession>> Exec(const ContextPtr&, const ExecOptions&) override {
    return fail();
  }
  Result<std::vector<std::string>> ImageRepoDigests(const ContextPtr&,
                                                    const std::string&) override {
    return fail();
  }
  Result<Stream> Logs(const ContextPtr&, const stack::Stack&, std::int64_t, bool,
                      const std::vector<std::string>&) override {
    return fail();
  }
  std::vector<NetworkKind> NetworkKinds() override { return {}; }
  Result<std::vector<NetworkParent>> NetworkParents(const ContextPtr&) override { return fail(); }
  Result<std::vector<Network>> Networks(const ContextPtr&) override { return fail(); }
  Result<PruneReport> Prune(const ContextPtr&, const PruneOptions&) override { return fail(); }
  engine::PruneCapabilities PruneCapabilities() override { return {}; }
  quorl::Status RemoveNetwork(const ContextPtr&, const std::string&, bool) override {
    return fail();
  }
  quorl::Status RemoveVolume(const ContextPtr&, const std::string&, bool) override {
    return fail();
  }
  Result<Stream> Restart(const ContextPtr&, const stack::Stack&) override { return fail(); }
  Result<std::vector<RunningImage>> RunningImages(const ContextPtr&,
                                                  const stack::Stack&) override {
    return fail();
  }
  Result<StackStatus> Status(const ContextPtr&, const stack::Stack&) override { return fail(); }
  quorl::Status StoreSMBCredentials(const std::string&, const std::string&,
                                    const std::string&) override {
    return fail();
  }
  Result<Stream> Up(const ContextPtr&, const stack::Stack&) override { return fail(); }
  Result<Stream> Update(const ContextPtr&, const stack::Stack&,
                        const std::vector<std::string>&) override {
    return fail();
  }
  Result<PortMap> UsedPorts(const ContextPtr&) override { return fail(); }
  Result<std::vector<Volume>> Volumes(const ContextPtr&) override { return fail(); }

 private:
  // std::unexpected converts to every Result<T> and to quorl::Status, so this one helper serves
  // all the failing overrides; it builds a fresh Error on each call.
  std::unexpected<Error> fail() const { return std::unexpected(UnavailableError(name_)); }

  // Set once at construction and never changed, so concurrent calls share nothing that changes.
  const std::string name_;
};

}  // namespace

// The text begins with ErrUnavailable()'s message and carries kind kUnavailable. IsUnavailable
// therefore matches it directly, and IsInUse does not.
Error UnavailableError(const std::string& name) {
  std::string text = ErrUnavailable().message();
  // The empty name picks the engine-less wording rather than quoting nothing.
  if (name.empty()) {
    text += ": no container engine is available on this host";
  } else {
    // Quote escapes quotes, backslashes and newlines, so any name still yields a one-line message.
    text += ": engine " + Quote(name) + " is not available on this host";
  }
  return Error(std::move(text), kUnavailable);
}

// Each call makes a new object; nothing is cached per name.
BackendPtr Unavailable(std::string name) {
  return std::make_shared<UnavailableBackend>(std::move(name));
}

}  // namespace quorl::engine
