#pragma once
// Small helpers shared by the service tests.
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace corvane::testing_util {

inline std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The "tests" array of a vector file in vectors/.
inline nlohmann::json load_vectors(const std::string& name) {
    std::ifstream in(std::string(CORVANE_VECTOR_DIR) + "/" + name);
    if (!in) throw std::runtime_error("missing vector file " + name);
    const auto tests = nlohmann::json::parse(in).at("tests");
    if (tests.empty()) throw std::runtime_error("empty vector file " + name);
    return tests;
}

}  // namespace corvane::testing_util
