// The recovery actions the package sets, watched through the calls they go through: what is asked of the
// control manager, and a log line that says what the control manager answers it holds. Wine's control
// manager keeps none of them and answers nothing, so its stand-in here answers as Windows documents.
#include "installer/recovery.hpp"

#include "platform/windows/win32.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace quillon::installer {
namespace {

namespace win = platform::win;

// A control manager that holds what it was given, or refuses, or answers nothing, as the test says.
struct StandIn {
  bool refusesActions = false;
  bool refusesFlag = false;
  bool answersNothing = false;  // wine: QueryServiceConfig2W fails with ERROR_INVALID_LEVEL
  bool keepsNothing = false;    // takes the actions and holds none
  std::vector<SC_ACTION> actions;
  DWORD resetPeriod = 0;
  bool flag = false;
  bool flagSet = false;
};
StandIn gManager;

int change(void*, unsigned long level, void* info) {
  if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
    if (gManager.refusesActions) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    const auto& given = *static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
    if (!gManager.keepsNothing) gManager.actions.assign(given.lpsaActions, given.lpsaActions + given.cActions);
    gManager.resetPeriod = given.dwResetPeriod;
    return TRUE;
  }
  if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
    if (gManager.refusesFlag) {
      ::SetLastError(ERROR_INVALID_LEVEL);
      return FALSE;
    }
    gManager.flagSet = true;
    gManager.flag = static_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures != FALSE;
    return TRUE;
  }
  return FALSE;
}

int query(void*, unsigned long level, unsigned char* buffer, unsigned long size, unsigned long* needed) {
  if (gManager.answersNothing) {
    ::SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
    const std::size_t bytes = sizeof(SERVICE_FAILURE_ACTIONSW) + gManager.actions.size() * sizeof(SC_ACTION);
    *needed = static_cast<unsigned long>(bytes);
    if (size < bytes) return FALSE;
    auto* held = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
    *held = {};
    held->dwResetPeriod = gManager.resetPeriod;
    held->cActions = static_cast<DWORD>(gManager.actions.size());
    held->lpsaActions = reinterpret_cast<SC_ACTION*>(buffer + sizeof(SERVICE_FAILURE_ACTIONSW));
    std::memcpy(held->lpsaActions, gManager.actions.data(), gManager.actions.size() * sizeof(SC_ACTION));
    return TRUE;
  }
  if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG && gManager.flagSet) {
    reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buffer)->fFailureActionsOnNonCrashFailures = gManager.flag;
    return TRUE;
  }
  ::SetLastError(ERROR_INVALID_LEVEL);
  return FALSE;
}

const ServiceConfigCalls kStandIn{change, query};

TEST(Recovery, AsksForTwoRestartsAlsoAfterReportedFailuresAndSaysWhatIsHeld) {
  gManager = {};
  const Recovery recovery = setRecovery(nullptr, kStandIn);
  ASSERT_EQ(gManager.actions.size(), 3u);
  EXPECT_EQ(gManager.actions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(gManager.actions[0].Delay, 10'000u);
  EXPECT_EQ(gManager.actions[1].Type, SC_ACTION_RESTART);
  EXPECT_EQ(gManager.actions[2].Type, SC_ACTION_NONE);
  EXPECT_EQ(gManager.resetPeriod, 24u * 60 * 60);
  EXPECT_TRUE(gManager.flag) << "without the flag a failure the service reports itself is never recovered from";
  EXPECT_EQ(recoveryLine(recovery),
            L"recovery: the service is restarted 10 seconds after its first and second failure, also after a failure "
            L"it reports itself");
}

TEST(Recovery, TheLineSaysWhatTheControlManagerAnswers) {
  enum class Answer { RefusesActions, RefusesFlag, KeepsNothing, AnswersNothing };
  struct Case {
    const char* name;
    Answer answer;
    std::wstring startsWith;
  };
  const Case cases[] = {
      {"ActionsRefused", Answer::RefusesActions, L"recovery actions could not be set: "},
      {"FlagRefused", Answer::RefusesFlag,
       L"recovery: the service is restarted 10 seconds after its first and second failure, but only after a crash: "},
      {"NothingHeld", Answer::KeepsNothing, L"recovery actions set, but the control manager holds none"},
      {"NothingAnswered", Answer::AnswersNothing, L"recovery actions set; the control manager does not say what it holds ("},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    gManager = {};
    gManager.refusesActions = row.answer == Answer::RefusesActions;
    gManager.refusesFlag = row.answer == Answer::RefusesFlag;
    gManager.keepsNothing = row.answer == Answer::KeepsNothing;
    gManager.answersNothing = row.answer == Answer::AnswersNothing;
    const std::wstring line = recoveryLine(setRecovery(nullptr, kStandIn));
    EXPECT_TRUE(line.starts_with(row.startsWith)) << win::narrow(line);
  }
}

}  // namespace
}  // namespace quillon::installer
