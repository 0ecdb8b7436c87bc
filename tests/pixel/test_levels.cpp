// The loader's choice between the two forms of a gathering kernel, and the
// bytes of both forms against the scalar kernels of the slots they fill.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "helpers.h"

using namespace pixeltest;

namespace {

constexpr int kS = PXL_A8R8G8B8 - 1, kX = PXL_X8R8G8B8 - 1, kPal = PXL_PAL8 - 1;

// Stand-ins for the two forms and for another kernel: only timed, by a fake
// clock, never run.
void FakeGathers(uint8_t*, ptrdiff_t, const uint8_t*, ptrdiff_t, uint32_t, uint32_t, bool, bool,
                 const KernelParams*) {}
void FakeLoads(uint8_t*, ptrdiff_t, const uint8_t*, ptrdiff_t, uint32_t, uint32_t, bool, bool,
               const KernelParams*) {}
void Other(uint8_t*, ptrdiff_t, const uint8_t*, ptrdiff_t, uint32_t, uint32_t, bool, bool,
           const KernelParams*) {}

struct ChoiceCase {
  const char* what;
  // Seconds of a run of one form, by the number of runs timed before it.
  std::function<double(bool gathers, int before)> seconds;
  bool keepsGathers;
};

TEST(GatherForms, TheFasterFormIsLaidInEverySlotOfTheGatherForm) {
  const ChoiceCase cases[] = {
      {"gathers faster", [](bool g, int) { return g ? 1.0 : 2.0; }, true},
      {"loads faster", [](bool g, int) { return g ? 2.0 : 1.0; }, false},
      {"equal", [](bool, int) { return 1.0; }, false},
      {"loads faster, its first run slowed by the system",
       [](bool g, int n) { return g ? 1.5 : n == 1 ? 50.0 : 1.0; }, false},
      {"gathers faster, all but its last run slowed by the system",
       [](bool g, int n) { return g ? (n < 2 * (kTwinRounds - 1) ? 9.0 : 1.0) : 1.5; }, true},
      // A processor changing its clock while measured: runs of the two forms
      // alternate, so neither form takes all the fast (or slow) runs.
      {"gathers faster, the processor clocking up",
       [](bool g, int n) { return (g ? 0.9 : 1.0) * (1.0 - 0.03 * n); }, true},
      {"loads faster, the processor clocking down",
       [](bool g, int n) { return (g ? 1.0 : 0.9) * (1.0 + 0.03 * n); }, false},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    KernelTable t = ReferenceKernels();
    for (int op : {kOpConvert, kOpKeyed, kOpAlpha}) t.k[op][kS][kPal] = &FakeGathers;
    t.k[kOpConvert][kX][kPal] = &Other;
    const KernelTable before = t;
    int runs = 0, gatherRuns = 0;
    const bool kept = KeepFasterForm(t, GatherTwin{&FakeGathers, &FakeLoads}, [&](Kernel k) {
      EXPECT_TRUE(k == &FakeGathers || k == &FakeLoads);
      gatherRuns += k == &FakeGathers;
      return c.seconds(k == &FakeGathers, runs++);
    });
    EXPECT_EQ(kept, c.keepsGathers);
    EXPECT_EQ(gatherRuns, kTwinRounds);
    EXPECT_EQ(runs, 2 * kTwinRounds);
    const Kernel want = c.keepsGathers ? &FakeGathers : &FakeLoads;
    for (int op = 0; op < kNumOps; ++op)
      for (int d = 0; d < 12; ++d)
        for (int s = 0; s < 12; ++s) {
          const bool slot = d == kS && s == kPal && (op == kOpConvert || op == kOpKeyed || op == kOpAlpha);
          EXPECT_EQ(t.k[op][d][s], slot ? want : before.k[op][d][s]) << "op " << op << " dst " << d << " src " << s;
        }
  }
}

// Both forms of every gathering kernel of the AVX2 level, whichever the
// loader kept, give the bytes of the scalar kernel of each slot the pair
// fills: rows of every length around the vector width, mirrored or not,
// onto rows with padding and guard bytes that must stay.
TEST(GatherForms, BothFormsGiveTheBytesOfTheScalarKernels) {
  if (!LevelAvailable(IsaLevel::kAvx2)) GTEST_SKIP() << "the processor lacks AVX2";
  GatherTwin twins[avx2::kGatherTwins];
  avx2::GatherTwins(twins);
  const KernelTable& level = KernelsOf(IsaLevel::kAvx2);
  std::mt19937 rng(4242);
  const std::vector<uint32_t> pal = RandomPalette(rng);
  const KernelParams params{pal.data(), 0};
  for (const GatherTwin& twin : twins) {
    int slots = 0;
    for (int op = 0; op < kNumOps; ++op)
      for (int d = 0; d < 12; ++d)
        for (int s = 0; s < 12; ++s) {
          const Kernel k = level.k[op][d][s];
          if (k != twin.gathers && k != twin.loads) continue;
          ++slots;
          for (const Kernel form : {twin.gathers, twin.loads})
            for (int w : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 64, 67, 130})
              for (int f = 0; f < 8; ++f) {
                Buffer src(PixelFormat(s + 1), w, 3, 1 + f % 3);
                src.Randomise(rng);
                Buffer got(PixelFormat(d + 1), w, 3, 5, f & 4);
                got.Randomise(rng);
                Buffer want = got;
                form(got.Row0(), got.Stride(), src.Row0(), src.Stride(), uint32_t(w), 3, f & 1, f & 2, &params);
                ReferenceKernels().k[op][d][s](want.Row0(), want.Stride(), src.Row0(), src.Stride(), uint32_t(w), 3,
                                               f & 1, f & 2, &params);
                ASSERT_EQ(got.bytes, want.bytes) << (form == twin.gathers ? "gathers" : "loads") << ", op " << op
                                                 << " dst " << d << " src " << s << " width " << w << " case " << f;
              }
        }
    EXPECT_GT(slots, 0) << "a pair that fills no slot";
  }
}

}  // namespace
