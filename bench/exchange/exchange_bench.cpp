// One exchange through call_service, timed: the same source built for Linux and for Windows, so that
// run.sh can set the Windows build under wine beside the Linux build against one test service.
//
//   bench_exchange URL AGREEMENT_KEY VERIFY_KEY CA_FILE EXCHANGES
//
// Prints the median wall time of one exchange in microseconds, after one exchange left out as warm-up.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "base/lang.h"
#include "base/random.h"
#include "service/service_client.h"

using corvane::SystemRandom;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: bench_exchange URL AGREEMENT_KEY VERIFY_KEY CA_FILE EXCHANGES\n";
        return 2;
    }
    SystemRandom random;
    corvane::ServiceConfig config = corvane::default_service_config(random);
    config.base_url = argv[1];
    config.agreement_key = argv[2];
    config.verify_key = argv[3];
    config.extra_ca_file = argv[4];
    const int exchanges = std::max(1, std::atoi(argv[5]));
    corvane::set_english(true);
    corvane::service_init();
    std::vector<double> micros;
    for (int i = 0; i <= exchanges; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const corvane::Outcome outcome =
            corvane::call_service(corvane::RequestObject{{"a", "session"}, {"token", "T"}}, config);
        const auto took = std::chrono::steady_clock::now() - start;
        if (!std::holds_alternative<corvane::Reply>(outcome)) {
            std::cerr << "bench_exchange: " << std::get<corvane::UserMessage>(outcome).text << "\n";
            return 1;
        }
        if (i > 0) micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    std::cout << micros[micros.size() / 2] << "\n";
    return 0;
}
