// The random part of a file name: r x 1000000, rounded halves to even, as five
// upper-case hexadecimal digits.
#include <gtest/gtest.h>

#include "capture/capture_name.hpp"

namespace pbx {
namespace {

struct ProductCase {
  double product;
  const char* suffix;
};

TEST(SuffixOfProduct, RoundsHalvesToEvenAndKeepsFiveDigits) {
  const ProductCase cases[] = {
      // Below one half: zero.
      {0.0, "00000"},
      {0.4999999, "00000"},
      {0.5, "00000"},
      // Halves go to the even neighbour.
      {1.5, "00002"},
      {2.5, "00002"},
      {10.5, "0000A"},
      {11.5, "0000C"},
      {65535.5, "10000"},
      // Anything else to the nearest.
      {255.2, "000FF"},
      {255.5000001, "00100"},
      {4095.0, "00FFF"},
      {999999.4999, "F423F"},
      // The top of the range: 1000000 itself.
      {999999.5, "F4240"},
      {999999.9999, "F4240"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SuffixOfProduct(c.product), c.suffix) << "product " << c.product;
  }
}

struct DrawCase {
  float r;
  const char* suffix;
  const char* why;
};

TEST(FileSuffix, MultipliesTheSinglePrecisionDrawInDouble) {
  const DrawCase cases[] = {
      {0.0f, "00000", "the smallest draw"},
      {4.9e-7f, "00000", "product 0.48999..."},
      {0.0002552f, "000FF", "product 255.19999..."},
      {1.05e-5f, "0000A", "product 10.4999999 from the float nearest 1.05e-5"},
      {1.15e-5f, "0000C", "product 11.5000003 from the float nearest 1.15e-5"},
      {1.0f / 128, "01E84", "product 7812.5 exactly: the tie goes down to even"},
      {3.0f / 128, "05B8E", "product 23437.5 exactly: the tie goes up to even"},
      {0.5f, "7A120", "product 500000"},
      {0.9999995f, "F4240", "product 999999.52..."},
      {0.99999994f, "F4240", "the largest float below 1: product 999999.94..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileSuffix(c.r), c.suffix) << "r " << c.r << ": " << c.why;
  }
}

}  // namespace
}  // namespace pbx
