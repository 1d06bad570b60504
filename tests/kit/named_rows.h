// Table rows of parameterised tests shown by name. gtest prints a row (in
// a failure, and in the test's name where INSTANTIATE_TEST_SUITE_P is
// given RowName) through a PrintTo found beside the row's type: with
// `using kstest::PrintTo;` in the namespace that declares a row type with
// a `name` member, gtest shows the row's name instead of its bytes.
#pragma once

#include <ostream>
#include <string>

namespace kstest {

template <class Row>
requires requires(const Row& row, std::ostream& out) {
    out << row.name;
}
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// INSTANTIATE_TEST_SUITE_P's name generator for the same rows: each case
// is named Suite/Test/<row name>, so a row's name holds letters, digits
// and '_' only (gtest refuses others).
struct RowName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace kstest
