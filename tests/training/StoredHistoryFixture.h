#pragma once
// The set-up of the tests of whole jobs (training run, test of a set, the journey of a new set):
// a working folder of their own with generated "ETHUSDT" candles stored, the cancel registry
// cleared, three training workers, and a test page connected as the GUI on which the jobs'
// progress ("InfoGUI") arrives.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/Process.h"
#include "app/Record.h"
#include "storage/BDPrice.h"
#include "tests/support/GUIPage.h"
#include "tests/support/TempDir.h"
#include "training/NN.h"
#include "training/NN_DataTrain_DB.h"

namespace zentrova {

// "InfoGUI" as a job's progress sends it: the whole progress list of the set.
struct ProgressMessage {
  std::string Type;
  std::string ID;
  std::vector<NNSetInfoStruct> Data;
};
ZENTROVA_RECORD(ProgressMessage, Type, ID, Data);

namespace training_fixture {

class StoredHistoryTest : public ::testing::Test {
 protected:
  StoredHistoryTest(const char* folder, std::vector<BDPriceStruct> candles)
      : dir_(folder), cd_(dir_.path()), candles_(std::move(candles)) {}
  void SetUp() override {
    InitProcessCancelFlags();
    SetTrainingWorkers(3);
    ASSERT_TRUE(BDPriceSave("ETHUSDT", candles_).ok());
  }
  void TearDown() override { SetTrainingWorkers(0); }

  // Connects the test page as the GUI; call from SetUp (or the test) before the job runs.
  void OpenPage() {
    gui_ = std::make_unique<TestGUIServer>();
    page_ = GUIPage::Open(gui_->port());
    ASSERT_TRUE(page_);
    ASSERT_TRUE(gui_->WaitCurrent(*page_));
  }
  // The progress messages that reached the page, in order, until one under id holds an entry
  // last, or until nothing more comes. Only those under id unless every_id.
  std::vector<ProgressMessage> Progress(const std::string& id, const std::string& last, bool every_id = false) {
    using namespace std::chrono_literals;
    std::vector<ProgressMessage> got;
    while (auto m = page_->Receive(got.empty() ? 5000ms : 1000ms)) {
      ProgressMessage p;
      if (MessageType(*m) != "InfoGUI" || !DecodeMsgpack(*m, &p).ok()) continue;
      if (p.ID != id && !every_id) continue;
      got.push_back(std::move(p));
      if (got.back().ID != id) continue;
      for (const auto& e : got.back().Data)
        if (e.Name1 == last) return got;
    }
    return got;
  }
  // The progress lists alone, of the messages under id.
  std::vector<std::vector<NNSetInfoStruct>> Lists(const std::string& id, const std::string& last) {
    std::vector<std::vector<NNSetInfoStruct>> lists;
    for (auto& p : Progress(id, last)) lists.push_back(std::move(p.Data));
    return lists;
  }

  TempDir dir_;
  ScopedChdir cd_;
  std::vector<BDPriceStruct> candles_;
  std::unique_ptr<TestGUIServer> gui_;
  std::unique_ptr<GUIPage> page_;
};

}  // namespace training_fixture

}  // namespace zentrova
