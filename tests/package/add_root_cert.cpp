// add_root_cert <certificate.pem>: trust a test CA for the current user, so that WinHTTP in the
// plugin accepts the local HTTPS server of the update-check tests. The Wine runner calls it in
// its fresh prefix; Windows itself would ask the user to confirm, Wine does not.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: add_root_cert <certificate.pem>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "add_root_cert: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // PEM ("-----BEGIN CERTIFICATE-----" and base64) to DER.
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    std::fprintf(stderr, "add_root_cert: %s holds no PEM certificate (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr)) {
    std::fprintf(stderr, "add_root_cert: cannot decode %s (error %lu)\n", argv[1], GetLastError());
    return 1;
  }

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) {
    std::fprintf(stderr, "add_root_cert: cannot open CurrentUser\\Root (error %lu)\n", GetLastError());
    return 1;
  }
  BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "add_root_cert: cannot add %s to CurrentUser\\Root (error %lu)\n", argv[1], error);
    return 1;
  }
  return 0;
}
