#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "soundparts/vcl/component.h"
#include "soundparts/vcl/exception.h"

namespace soundparts {

namespace {

std::vector<std::string> journal;
// Receivers name announced components by identity: at removal the leaving one is already
// cleaned up, at insertion it is still being built.
std::map<const TComponent*, std::string> names;

std::string NameOf(const TComponent* component) {
  auto found = names.find(component);
  return found == names.end() ? "?" : found->second;
}

// A component that notes every announcement it receives and its own clean-up. A component is
// not told of its own joining or leaving in a way it could see: while those announcements run
// it is a plain TComponent.
class TProbe : public TComponent {
 public:
  static const TComponentClass& StaticClass() {
    return ComponentClassRecord<TProbe, TComponent>("TProbe");
  }

  TProbe(TComponent* owner, const std::string& name) : TProbe(owner, name, StaticClass()) {}
  ~TProbe() override { journal.push_back(NameOf(this) + " cleans up"); }

  void Notification(TComponent* component, TOperation operation) override;
  void RejectSpecialProbes() { rejectSpecial_ = true; }

 protected:
  TProbe(TComponent* owner, const std::string& name, const TComponentClass& cls)
      // The name is noted before the base constructor joins the owner, so that the
      // receivers of the insertion can already tell who joined.
      : TComponent((names[this] = name, owner), cls) {}

 private:
  bool rejectSpecial_ = false;
};

class TSpecialProbe : public TProbe {
 public:
  static const TComponentClass& StaticClass() {
    return ComponentClassRecord<TSpecialProbe, TProbe>("TSpecialProbe");
  }
  TSpecialProbe(TComponent* owner, const std::string& name) : TProbe(owner, name, StaticClass()) {}
};

// A probe whose own constructor fails after it has joined its owner.
class TFailingProbe : public TProbe {
 public:
  static const TComponentClass& StaticClass() {
    return ComponentClassRecord<TFailingProbe, TProbe>("TFailingProbe");
  }
  explicit TFailingProbe(TComponent* owner) : TProbe(owner, "failing", StaticClass()) {
    throw Exception("constructor failed");
  }
};

void TProbe::Notification(TComponent* component, TOperation operation) {
  journal.push_back(NameOf(this) +
                    (operation == TOperation::opInsert ? " sees insert " : " sees remove ") +
                    NameOf(component) + " as " + component->ClassType().name + " of " +
                    std::to_string(Owner()->ComponentCount()));
  if (operation == TOperation::opInsert && rejectSpecial_ && component->Is<TSpecialProbe>()) {
    throw Exception("no special probes here");
  }
}

class ComponentModel : public ::testing::Test {
 protected:
  void SetUp() override {
    journal.clear();
    names.clear();
  }
  std::unique_ptr<TComponent> owner_ = std::make_unique<TComponent>(nullptr);
};

TEST_F(ComponentModel, InsertionIsAnnouncedToEveryMemberInListOrderWithItsKind) {
  new TProbe(owner_.get(), "a");
  new TSpecialProbe(owner_.get(), "b");
  new TProbe(owner_.get(), "c");
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "a sees insert b as TSpecialProbe of 2",
                         "a sees insert c as TProbe of 3",
                         "b sees insert c as TProbe of 3",
                     }));
  ASSERT_EQ(owner_->ComponentCount(), 3u);
  EXPECT_TRUE(owner_->Components(1)->Is<TProbe>());
  EXPECT_TRUE(owner_->Components(1)->Is<TSpecialProbe>());
  EXPECT_FALSE(owner_->Components(0)->Is<TSpecialProbe>());
  EXPECT_EQ(owner_->Components(2)->Owner(), owner_.get());
}

TEST_F(ComponentModel, RemovalIsAnnouncedAfterCleanUpThenTheMemberLeavesTheList) {
  new TProbe(owner_.get(), "a");
  auto* b = new TSpecialProbe(owner_.get(), "b");
  new TProbe(owner_.get(), "c");
  journal.clear();
  delete b;
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "b cleans up",
                         // Receivers see the leaving one as what it was, still listed.
                         "a sees remove b as TSpecialProbe of 3",
                         "c sees remove b as TSpecialProbe of 3",
                     }));
  ASSERT_EQ(owner_->ComponentCount(), 2u);
  EXPECT_TRUE(owner_->Components(0)->Is<TProbe>());
  EXPECT_FALSE(owner_->Components(1)->Is<TSpecialProbe>());
}

TEST_F(ComponentModel, OwnerDestroysWhatItOwnsLastFirstWithoutAnnouncement) {
  new TProbe(owner_.get(), "a");
  new TProbe(owner_.get(), "b");
  new TProbe(owner_.get(), "c");
  journal.clear();
  owner_.reset();
  EXPECT_EQ(journal, (std::vector<std::string>{"c cleans up", "b cleans up", "a cleans up"}));
}

TEST_F(ComponentModel, WithoutOwnerNobodyIsTold) {
  new TProbe(owner_.get(), "member");
  journal.clear();
  {
    TProbe loner(nullptr, "loner");
    EXPECT_EQ(loner.Owner(), nullptr);
  }
  EXPECT_EQ(journal, std::vector<std::string>{"loner cleans up"});
  EXPECT_EQ(owner_->ComponentCount(), 1u);
}

TEST_F(ComponentModel, RejectedInsertionLeavesTheOwnerAgainAndRaisesOnce) {
  auto* a = new TProbe(owner_.get(), "a");
  a->RejectSpecialProbes();
  new TProbe(owner_.get(), "b");
  journal.clear();
  try {
    new TSpecialProbe(owner_.get(), "s");
    FAIL() << "the rejection did not reach the creator";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "no special probes here");
  }
  // Told to a first, who refused; then the leaving is told to everyone still listed.
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "a sees insert s as TSpecialProbe of 3",
                         "a sees remove s as TSpecialProbe of 3",
                         "b sees remove s as TSpecialProbe of 3",
                     }));
  EXPECT_EQ(owner_->ComponentCount(), 2u);
}

TEST_F(ComponentModel, ConstructorFailingAfterJoiningLeavesTheOwnerAgain) {
  new TProbe(owner_.get(), "a");
  journal.clear();
  EXPECT_THROW(new TFailingProbe(owner_.get()), Exception);
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "a sees insert failing as TFailingProbe of 2",
                         "failing cleans up",
                         "a sees remove failing as TFailingProbe of 2",
                     }));
  EXPECT_EQ(owner_->ComponentCount(), 1u);
}

// A device destroys buffers that share its owner; during the owner's own destruction this
// must neither destroy them twice nor leave them listed.
TEST_F(ComponentModel, MemberDestroyingAnotherMemberDuringBulkDestruction) {
  auto* buffer = new TProbe(owner_.get(), "buffer");
  new TProbe(owner_.get(), "other");
  struct TDestroyer : TComponent {
    TDestroyer(TComponent* owner, TComponent* victim) : TComponent(owner), victim(victim) {}
    ~TDestroyer() override { delete victim; }
    TComponent* victim;
  };
  new TDestroyer(owner_.get(), buffer);
  journal.clear();
  owner_.reset();
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "buffer cleans up",
                         "other sees remove buffer as TProbe of 2",
                         "other cleans up",
                     }));
}

}  // namespace

}  // namespace soundparts
