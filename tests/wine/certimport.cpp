// Test set-up tool for a Wine prefix: adds every certificate of a PEM file to the local machine's
// trusted root store, so that a test certificate authority is trusted the Windows way.
//
//   certimport FILE.pem
//
// Exit code 0 when every certificate was added (or was there already), 1 otherwise.
#include <windows.h>

// These need windows.h first.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

struct StoreCloser {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

// The DER bytes of each "-----BEGIN CERTIFICATE-----" block.
std::vector<std::vector<BYTE>> certificates(const std::string& pem) {
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    std::vector<std::vector<BYTE>> found;
    for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
        size_t stop = pem.find(end, at);
        if (stop == std::string::npos) break;
        stop += end.size();
        DWORD size = 0;
        const char* block = pem.data() + at;
        DWORD length = static_cast<DWORD>(stop - at);
        if (!CryptStringToBinaryA(block, length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                  nullptr)) {
            std::fprintf(stderr, "certimport: a certificate block cannot be decoded (error %lu)\n",
                         GetLastError());
            std::exit(1);
        }
        std::vector<BYTE> der(size);
        CryptStringToBinaryA(block, length, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                             nullptr);
        found.push_back(std::move(der));
        at = stop;
    }
    return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: certimport FILE.pem\n");
        return 1;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "certimport: cannot open %ls\n", argv[1]);
        return 1;
    }
    std::string pem{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    auto ders = certificates(pem);
    if (ders.empty()) {
        std::fprintf(stderr, "certimport: no certificate in %ls\n", argv[1]);
        return 1;
    }

    Store root(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT"));
    if (!root) {
        std::fprintf(stderr, "certimport: cannot open the local machine's ROOT store (error %lu)\n",
                     GetLastError());
        return 1;
    }
    for (const auto& der : ders) {
        if (!CertAddEncodedCertificateToStore(root.get(), X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            std::fprintf(stderr, "certimport: cannot add a certificate of %ls (error %lu)\n",
                         argv[1], GetLastError());
            return 1;
        }
    }
    std::printf("certimport: %zu certificate(s) added to the ROOT store\n", ders.size());
    return 0;
}
