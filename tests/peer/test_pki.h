#pragma once
// A throwaway certificate authority and a server certificate for localhost and 127.0.0.1, made at run
// time so no private key is ever committed. The CA certificate is written to a PEM file for clients.
#include <filesystem>
#include <string>

namespace corvane::testing {

class TestPki {
public:
    // Creates a fresh folder under the system temp folder holding ca.pem; removed again on destruction.
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& ca_file() const { return m_ca_file; }
    const std::string& server_cert_pem() const { return m_server_cert_pem; }
    const std::string& server_key_pem() const { return m_server_key_pem; }

private:
    std::filesystem::path m_dir;
    std::string m_ca_file;
    std::string m_server_cert_pem;
    std::string m_server_key_pem;
};

}  // namespace corvane::testing
