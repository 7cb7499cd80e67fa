// The fake the core's tests stand on, held to the same Os table as the real backends.
#include <gtest/gtest.h>

#include "os_cases/os_cases.h"
#include "platform/fake/fake_platform.h"
#include "support/temp_folder.h"

namespace corvane {
namespace {

struct FakeOsCase {
    testing_support::TempFolder dir;
    platform::FakeOs os{dir.path()};
    os_cases::Harness h{os, dir.path()};
    os_cases::Harness& harness() { return h; }
};

CORVANE_OS_CASES(FakeOsCases, std::make_unique<FakeOsCase>())

}  // namespace
}  // namespace corvane
