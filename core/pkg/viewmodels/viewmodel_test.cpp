/*
 * Checks the observable base through a minimal counter view model whose message text is its number
 * of changes. Each `Bump` follows the lock, change, notify pattern, so the tests can tell from the
 * text which change a handler saw and from the render count how often a snapshot was built. They
 * cover handler ids, delivery, nested changes and faults.
 */
#include "core/pkg/viewmodels/viewmodel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/pkg/viewmodels/dtos.pb.h"

namespace vantorelm::viewmodels {
namespace {

// The smallest concrete view model: one counter, rendered as the snapshot's
// message text; it counts its renders and can be told to fail rendering.
class CounterViewModel : public viewModel<dto::SyncStateSnapshot> {
 public:
  // The base only stores this function and does not call it while constructing, so `render` first
  // runs when the counter's own fields exist.
  CounterViewModel() : viewModel([this] { return render(); }) {}

  void Bump() {
    auto lock = Lock();
    ++value_;
    notifyChange(std::move(lock));
  }
  int renders() const { return renders_; }
  void set_fail_render(bool f) { fail_render_ = f; }

 private:
  dto::SyncStateSnapshot render() {
    // Counted before the possible throw, so a failed render counts too.
    ++renders_;
    if (fail_render_) throw std::runtime_error("render failed");
    dto::SyncStateSnapshot s;
    s.set_message(std::to_string(value_));
    return s;
  }
  int value_ = 0;
  std::atomic<int> renders_ = 0;
  bool fail_render_ = false;
};

TEST(ViewModelBaseTest, HandlerIdsCountPerViewModelFrom101) {
  CounterViewModel a, b;
  auto noop = [](const dto::SyncStateSnapshot&) {};
  EXPECT_EQ(a.SetHandler(noop), 101);
  // A null handler must not use up an id, so the next registration gets 102.
  EXPECT_EQ(a.SetHandler(nullptr), 0);
  EXPECT_EQ(a.SetHandler(noop), 102);
  EXPECT_EQ(b.SetHandler(noop), 101);

  EXPECT_TRUE(a.UnsetHandler(101));
  EXPECT_FALSE(a.UnsetHandler(101));
  EXPECT_FALSE(a.UnsetHandler(7));
  EXPECT_FALSE(a.UnsetHandler(0));
  // Ids are never reused after removal.
  EXPECT_EQ(a.SetHandler(noop), 103);
}

TEST(ViewModelBaseTest, RendersOnlyWhenSomebodyListens) {
  CounterViewModel vm;
  // With no handler the change skips rendering but is still stored, so the later `Render` shows 1.
  vm.Bump();
  EXPECT_EQ(vm.renders(), 0);
  EXPECT_EQ(vm.Render().message(), "1");
  EXPECT_EQ(vm.renders(), 1);
}

TEST(ViewModelBaseTest, OneSnapshotSharedByAllHandlersOfAChange) {
  CounterViewModel vm;
  std::vector<const dto::SyncStateSnapshot*> seen;
  std::vector<std::string> texts;
  auto record = [&](const dto::SyncStateSnapshot& s) {
    seen.push_back(&s);
    texts.push_back(s.message());
  };
  vm.SetHandler(record);
  vm.SetHandler(record);
  vm.Bump();
  ASSERT_EQ(seen.size(), 2u);
  // Equal addresses prove that both handlers got the same object. The pointers are only compared,
  // since the snapshot is freed once delivery ends.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(vm.renders(), 1);
}

TEST(ViewModelBaseTest, LateHandlerHearsOnlyLaterChanges) {
  CounterViewModel vm;
  // This change precedes the registration, so the first text the handler receives is "2".
  vm.Bump();
  std::vector<std::string> got;
  vm.SetHandler([&](const dto::SyncStateSnapshot& s) { got.push_back(s.message()); });
  EXPECT_TRUE(got.empty());
  vm.Bump();
  EXPECT_EQ(got, std::vector<std::string>{"2"});
}

TEST(ViewModelBaseTest, HandlerRemovingItselfDoesNotStopTheOthers) {
  CounterViewModel vm;
  int self_calls = 0, other_calls = 0;
  int64_t self_id = 0;
  // Whatever the table's order, both hear the first change.
  self_id = vm.SetHandler([&](const dto::SyncStateSnapshot&) {
    ++self_calls;
    vm.UnsetHandler(self_id);
  });
  vm.SetHandler([&](const dto::SyncStateSnapshot&) { ++other_calls; });
  vm.Bump();
  vm.Bump();
  EXPECT_EQ(self_calls, 1);
  EXPECT_EQ(other_calls, 2);
}

TEST(ViewModelBaseTest, ChangeInsideAHandlerNotifiesNestedOnTheSameThread) {
  CounterViewModel vm;
  std::vector<std::string> order;
  vm.SetHandler([&](const dto::SyncStateSnapshot& s) {
    order.push_back("in " + s.message());
    if (s.message() == "1") {
      vm.Bump();  // would deadlock if the lock were still held
      order.push_back("render " + vm.Render().message());
    }
    order.push_back("out " + s.message());
  });
  vm.Bump();
  // The nested change is delivered in full before the outer handler goes on. `Render` then shows
  // 2, but the outer snapshot still says 1, so "out 1" comes last. Bumping only on "1" ends the
  // recursion.
  EXPECT_EQ(order, (std::vector<std::string>{"in 1", "in 2", "out 2", "render 2", "out 1"}));
}

TEST(ViewModelBaseTest, FaultsLeaveTheLockReleased) {
  CounterViewModel vm;
  vm.set_fail_render(true);
  EXPECT_THROW(vm.Render(), std::runtime_error);
  int calls = 0;
  // Registering takes the lock, so this would hang if the failed `Render` had kept it.
  vm.SetHandler([&](const dto::SyncStateSnapshot&) { ++calls; });
  EXPECT_THROW(vm.Bump(), std::runtime_error);
  EXPECT_EQ(calls, 0);
  vm.set_fail_render(false);
  // The failed `Bump` had raised the counter before rendering threw, and that change is not rolled
  // back.
  EXPECT_EQ(vm.Render().message(), "1");

  // A throwing handler ends that delivery; the fault reaches the changer.
  CounterViewModel other;
  other.SetHandler([](const dto::SyncStateSnapshot&) { throw std::runtime_error("handler failed"); });
  EXPECT_THROW(other.Bump(), std::runtime_error);
  EXPECT_EQ(other.Render().message(), "1");
}

}  // namespace
}  // namespace vantorelm::viewmodels
