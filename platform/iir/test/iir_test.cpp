/*
 * Checks the low-pass design against tabulated coefficients and step responses, then against
 * properties that need no table, such as unity gain at DC, bypass at zero cutoff and refusal of
 * bad arguments. For a table row, check turns the run-time order into a template argument and
 * checkAgainst designs the filter. transferFunction then multiplies its sections into one
 * numerator and denominator for expectRelative to compare. The same filter, not yet fed and so
 * with zero state, finally runs the unit step.
 */
#include <Iir.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Made by make_reference.py (scipy.signal.butter and sosfilt); see that script.
struct Reference {
  // Fixes the length of b and a at order + 1 entries, with a[0] equal to 1; an order 3 row has
  // four of each.
  int order;
  double cutoff, rate;
  std::vector<double> b, a;
  std::vector<double> step;  // y[0..4] and y[last] of the unit step
  // An index, not a count: 29 means 30 samples are fed.
  int last;
};

// The first row can be followed by hand: k = tan(pi * 5 / 150) = 0.105104, so b0 = b1 = k / (1 +
// k) = 0.095108 and a1 = (k - 1) / (1 + k) = -0.809784. The second step value is b0 + b1 - a1 *
// 0.095108 = 0.267233.
const Reference kReference[] = {
    {1, 5.0, 150.0,
     {0.095107983402496432, 0.095107983402496432},
     {1, -0.80978403319500714},
     {0.095107983402496432, 0.26723289319371024, 0.40661689685776609, 0.51948783750771299, 0.61088892305774123, 0.99800793351640782}, 29},
    {2, 5.0, 150.0,
     {0.0095257623761954534, 0.019051524752390907, 0.0095257623761954534},
     {1, -1.7055521455440839, 0.74365519504886568},
     {0.0095257623761954534, 0.044823971587249628, 0.10746878773936369, 0.18806309167909435, 0.27893473670773328, 1.0159860088046326}, 29},
    {2, 5.0, 500.0,
     {0.00094469184384015075, 0.0018893836876803015, 0.00094469184384015075},
     {1, -1.911197067426073, 0.91497583480143363},
     {0.00094469184384015075, 0.0046395678130890777, 0.011781525565413099, 0.022050492052884386, 0.035141791932686892, 1.0149573332340116}, 99},
    {3, 5.0, 150.0,
     {0.00094131374699328227, 0.0028239412409798467, 0.0028239412409798467, 0.00094131374699328227},
     {1, -2.5818614306773715, 2.2466666427559741, -0.65727470210265648},
     {0.00094131374699328227, 0.0061955966455014824, 0.020470550052269915, 0.047081895017873757, 0.087171145784014428, 1.0401314083482092}, 29},
    {4, 5.0, 150.0,
     {9.2764620292311583e-05, 0.00037105848116924633, 0.00055658772175386944, 0.00037105848116924633, 9.2764620292311583e-05},
     {1, -3.4531851375866101, 4.5041390916339585, -2.6273036182282321, 0.57783389810556085},
     {9.2764620292311583e-05, 0.00078415650954883351, 0.0033104236749520706, 0.0095347459717634309, 0.021505483013457179, 1.0928059342607233}, 29},
    {2, 74.0, 150.0,
     {0.97081503932272484, 1.9416300786454497, 0.97081503932272484},
     {1, 1.9407781352638342, 0.94248202202706521},
     {0.97081503932272484, 1.0283085162653307, 0.97256575134238399, 1.0265635223017573, 0.97430238286877946, 1.007936746259436}, 29},
    {3, 40.0, 100.0,
     {0.52762438250194321, 1.5828731475058295, 1.5828731475058295, 0.52762438250194321},
     {1, 1.7600418803431688, 1.1828932620378305, 0.27805991763454629},
     {0.52762438250194321, 1.1818565197141495, 0.98913037931165815, 0.93536286110148692, 1.0760546636670669, 0.99998898712132278}, 29},
    {4, 0.5, 1100.0,
     {4.1427560721399949e-12, 1.657102428855998e-11, 2.4856536432839971e-11, 1.657102428855998e-11, 4.1427560721399949e-12},
     {1, -3.9925369310274026, 5.9776386291740593, -3.9776664044859387, 0.99256470640556693},
     {4.1427560721399949e-12, 3.7253886974956928e-11, 1.6954393763730676e-10, 5.3284000131259852e-10, 1.3242666709527856e-09, 2.0163671090728252e-06}, 29},
};

// Polynomial product by convolution: {1, 2} times {1, 3} gives {1, 5, 6}. Neither input may be
// empty, since the result size is p + q - 1.
std::vector<double> multiply(const std::vector<double>& p, const std::vector<double>& q) {
  std::vector<double> r(p.size() + q.size() - 1, 0.0);
  for (size_t i = 0; i < p.size(); ++i)
    for (size_t j = 0; j < q.size(); ++j) r[i + j] += p[i] * q[j];
  return r;
}

// Multiplies the sections out into one transfer function, trimming the unused
// coefficients of a first-order section.
template <int N>
void transferFunction(const Iir::Butterworth::LowPass<N>& f, std::vector<double>& b,
                      std::vector<double>& a) {
  // The polynomial 1 is the neutral start for the products below.
  b = {1.0};
  a = {1.0};
  for (int i = 0; i < f.getNumStages(); ++i) {
    const auto& s = f[i];
    // Exact comparison works because setup stores a literal 0.0 in both places for the odd
    // section. Untrimmed, order 3 would come out with 3 + 3 - 1 = 5 coefficients instead of 4 and
    // fail the size check.
    const bool first_order = s.getB2() == 0.0 && s.getA2() == 0.0;
    if (first_order) {
      b = multiply(b, {s.getB0(), s.getB1()});
      a = multiply(a, {1.0, s.getA1()});
    } else {
      b = multiply(b, {s.getB0(), s.getB1(), s.getB2()});
      a = multiply(a, {1.0, s.getA1(), s.getA2()});
    }
  }
}

// The tolerance scales with the expected value, because coefficients go down to about 4e-12, where
// an absolute 1e-6 would accept even zero. The 1e-300 floor keeps it above zero when the expected
// value is 0.
void expectRelative(const std::vector<double>& got, const std::vector<double>& want,
                    const char* what) {
  // Stops this function before it can index past the shorter vector; the caller carries on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-6 * std::max(std::fabs(want[i]), 1e-300)) << what << "[" << i << "]";
}

template <int N>
void checkAgainst(const Reference& ref) {
  Iir::Butterworth::LowPass<N, Iir::DirectFormII> f;
  f.setup(ref.rate, ref.cutoff);
  std::vector<double> b, a;
  transferFunction(f, b, a);
  expectRelative(b, ref.b, "b");
  expectRelative(a, ref.a, "a");

  std::vector<double> step;
  for (int n = 0; n <= ref.last; ++n) {
    const double y = f.filter(1.0);
    // Keeps samples 0 to 4 and the last one, six in all, matching the row's layout. That needs
    // last to be at least 5.
    if (n < 5 || n == ref.last) step.push_back(y);
  }
  expectRelative(step, ref.step, "step");
}

void check(const Reference& ref) {
  // The order is a template parameter, so each one in the table needs its own case; any other ends
  // in FAIL.
  switch (ref.order) {
    case 1: return checkAgainst<1>(ref);
    case 2: return checkAgainst<2>(ref);
    case 3: return checkAgainst<3>(ref);
    case 4: return checkAgainst<4>(ref);
  }
  FAIL() << "order " << ref.order;
}

}  // namespace

TEST(Butterworth, MatchesReferenceDesignAndStepResponse) {
  for (const auto& ref : kReference) {
    SCOPED_TRACE(testing::Message() << "order " << ref.order << " fc " << ref.cutoff << " fs " << ref.rate);
    check(ref);
  }
}

TEST(Butterworth, SectionLayoutAndUnityDcGain) {
  Iir::Butterworth::LowPass<3> f3;
  // Holds before setup, since the count is fixed by the type: (3 + 1) / 2 and (4 + 1) / 2 both
  // give 2.
  EXPECT_EQ(f3.getNumStages(), 2);
  Iir::Butterworth::LowPass<4> f4;
  f4.setup(500.0, 20.0);
  ASSERT_EQ(f4.getNumStages(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto& s = f4[i];
    // At DC z is 1, so the gain is the sum of the b coefficients over the sum of the a
    // coefficients.
    EXPECT_NEAR((s.getB0() + s.getB1() + s.getB2()) / (1.0 + s.getA1() + s.getA2()), 1.0, 1e-12);
    // Both zeros at z = -1.
    EXPECT_NEAR(s.getB0() - s.getB1() + s.getB2(), 0.0, 1e-15);
  }
  double y = 0.0;
  // 2000 samples at 500 Hz are 4 seconds, long enough at a 20 Hz cutoff for the transient to die
  // out and leave the input value.
  for (int n = 0; n < 2000; ++n) y = f4.filter(3.0);
  EXPECT_NEAR(y, 3.0, 1e-9);
}

TEST(Butterworth, ZeroCutoffPassesInputThrough) {
  Iir::Butterworth::LowPass<2> f;
  EXPECT_NO_THROW(f.setup(150.0, 0.0));
  // A zero rate is accepted here because setup handles the zero cutoff before it looks at the
  // rate.
  EXPECT_NO_THROW(f.setup(0.0, 0.0));
  for (double x : {1.0, -2.5, 7.0}) EXPECT_DOUBLE_EQ(f.filter(x), x);
}

TEST(Butterworth, ResetClearsStateAndSetupKeepsIt) {
  Iir::Butterworth::LowPass<2> f;
  f.setup(150.0, 5.0);
  const double first = f.filter(1.0);
  f.filter(1.0);
  f.setup(150.0, 5.0);  // re-tune while running: state survives
  // The third step output is about 0.1075, while a filter with cleared state would give 0.0095
  // again.
  EXPECT_NE(f.filter(1.0), first);
  f.reset();
  EXPECT_DOUBLE_EQ(f.filter(1.0), first);
}

TEST(Butterworth, RefusesImpossibleDesigns) {
  Iir::Butterworth::LowPass<2> f;
  // 75 is exactly half of 150, and the limit itself is excluded.
  EXPECT_THROW(f.setup(150.0, 75.0), std::invalid_argument);
  EXPECT_THROW(f.setup(150.0, -1.0), std::invalid_argument);
  EXPECT_THROW(f.setup(0.0, 5.0), std::invalid_argument);
  // Every comparison with NaN is false, so the negated test !(cutoff > 0.0) catches it; a plain
  // cutoff <= 0.0 would let it through.
  EXPECT_THROW(f.setup(150.0, std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
}

TEST(Butterworth, FloatSamplesKeepTheirType) {
  Iir::Butterworth::LowPass<1> f;
  f.setup(150.0, 5.0);
  // The section arithmetic runs in double and only the result is cast back to float.
  const auto y = f.filter(1.0f);
  static_assert(std::is_same<decltype(y), const float>::value, "float in, float out");
  EXPECT_NEAR(y, 0.0951079834f, 1e-7f);
}
