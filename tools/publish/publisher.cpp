#include "publish/publisher.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "description/secure_code.h"
#include "description/signed_document.h"
#include "foundation/xml_document.h"
#include "foundation/file_bytes.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "foundation/win_resource.h"
#include "foundation/file_digest.h"
#include "description/file_list.h"
#include "transfer/patch.h"

namespace {

// PKCS#8 of an Ed25519 private key (RFC 8410): this prefix, then the 32-byte seed.
const std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                     0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
const char kPemBegin[] = "-----BEGIN PRIVATE KEY-----";
const char kPemEnd[] = "-----END PRIVATE KEY-----";
// Published documents are small; anything larger is not one.
constexpr std::uint64_t kMaxFileBytes = 64u << 20;

std::wstring AttributeOf(const XmlNode& node, const wchar_t* name) {
    for (const auto& [key, value] : node.Attributes()) {
        if (key == name) return value;
    }
    return {};
}

std::wstring FullPathOf(const std::wstring& path) {
    wchar_t full[MAX_PATH] = {};
    const DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    return length > 0 && length < MAX_PATH ? std::wstring(full, length) : path;
}

bool FileIdentity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION* info) {
    renewix::UniqueFile file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file && GetFileInformationByHandle(file.get(), info);
}

// Writes `path`.patch from the first previous release that holds a different `relative` and
// lists it in the entry, when it is worth it; otherwise the entry lists no patch. False only
// when a patch that was made cannot be written.
bool FillPatch(XmlNode& file, const std::wstring& path, const std::wstring& relative, const Sha256Digest& hash,
               std::uint64_t size, const PublishRequest& request, std::wstring& line, std::wstring& error) {
    for (const wchar_t* name : {L"Patch", L"PatchFrom", L"PatchSize", L"PatchCRC", L"PatchSHA256"}) {
        file.RemoveAttribute(name);
    }
    // A patch lies beside its file, named after it: a Name with a folder in it gets none.
    const std::wstring name = AttributeOf(file, L"Name");
    if (size == 0 || size > kMaxPatchedFileSize || name.find_first_of(L"\\/") != std::wstring::npos) return true;
    for (const std::wstring& folder : request.previous) {
        std::string base;
        if (!ReadWholeFile(folder + L"\\" + relative, base, kMaxPatchedFileSize)) continue;
        const Sha256Digest baseHash = Sha256Of(base.data(), base.size());
        if (baseHash == hash) return true;  // unchanged since then: clients that have it fetch nothing
        std::string target;
        if (!ReadWholeFile(path, target, kMaxPatchedFileSize)) return true;
        const std::string patch = MakePatch(base, target);
        if (patch.empty()) {
            line += L", no patch (zstd could not make one)";
            return true;
        }
        if (static_cast<double>(patch.size()) >= kPatchWorthShare * static_cast<double>(size)) {
            line += L", no patch (" + std::to_wstring(patch.size()) + L" bytes would save too little)";
            return true;
        }
        const std::wstring patchPath = path + kPatchSuffix;
        if (!WriteWholeFile(patchPath, patch, CREATE_ALWAYS)) {
            error = L"the patch '" + patchPath + L"' cannot be written (error " + std::to_wstring(GetLastError()) + L")";
            return false;
        }
        DigestBuilder digest(true);
        digest.Update(patch.data(), patch.size());
        const FileDigest patchDigest = digest.Finish();
        file.SetAttribute(L"Patch", name + kPatchSuffix);
        file.SetAttribute(L"PatchFrom", HexText(baseHash));
        file.SetAttribute(L"PatchSize", std::to_wstring(patch.size()));
        file.SetAttribute(L"PatchCRC", FormatText(L"%08X", patchDigest.crc));
        file.SetAttribute(L"PatchSHA256", HexText(*patchDigest.sha256));
        line += L", patch from " + folder + L": " + std::to_wstring(patch.size()) + L" bytes";
        return true;
    }
    return true;
}

// Fills every File under `list` (directories first, as the client reads them).
bool FillFiles(const XmlNode& list, const PublishRequest& request, std::wstring& report, std::wstring& error,
               std::wstring& warnings) {
    for (const XmlNode& directory : list.SelectChildren(L"Directory")) {
        if (!FillFiles(directory, request, report, error, warnings)) return false;
    }
    std::vector<XmlNode> files = list.SelectChildren(L"File");
    for (XmlNode& file : files) {
        std::wstring relative = AttributeOf(file, L"Src") + AttributeOf(file, L"Name");
        for (wchar_t& c : relative) {
            if (c == L'/') c = L'\\';
        }
        const std::wstring path = request.releaseFolder + L"\\" + relative;
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (relative.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
            (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            error = L"the release file '" + path + L"' does not exist";
            return false;
        }
        FileDigest digest;
        if (std::uint32_t failure = ComputeFileDigest(path, true, digest); failure != 0) {
            error = L"the release file '" + path + L"' cannot be read (error " + std::to_wstring(failure) + L")";
            return false;
        }
        const std::uint64_t size = digest.size;
        const std::wstring crc = FormatText(L"%08X", digest.crc), hash = HexText(*digest.sha256);
        file.SetAttribute(L"Size", std::to_wstring(size));
        file.SetAttribute(L"CRC", crc);
        file.SetAttribute(L"SHA256", hash);
        std::wstring line = relative + L": " + std::to_wstring(size) + L" bytes, CRC " + crc + L", SHA-256 " + hash;
        if (size == 0) {
            warnings += relative + L" is empty: clients never fetch a file of size 0, so it will not be installed\r\n";
        }
        if (!FillPatch(file, path, relative, *digest.sha256, size, request, line, error)) return false;
        const std::wstring version = FileVersionString(path);
        if (request.versions && !version.empty()) {
            file.SetAttribute(L"ByVersion", version);
            line += L", version " + version;
        }
        if (const std::wstring byVersion = AttributeOf(file, L"ByVersion"); !byVersion.empty() && version.empty()) {
            warnings += relative + L" keeps ByVersion=\"" + byVersion +
                        L"\" but has no version resource: clients that have the file will always fetch it again\r\n";
        }
        if (const std::wstring byDate = AttributeOf(file, L"ByDate"); !byDate.empty()) {
            warnings += relative + L" keeps ByDate=\"" + byDate +
                        L"\" as written: this tool does not refresh it, so check that it is the release file's date\r\n";
        }
        report += line + L"\r\n";
    }
    return true;
}

// The client reads a document fetched over FTP as UTF-16LE text itself, with no parser
// guessing the encoding: write exactly that, byte order mark first.
bool SaveUtf16(const XmlDocument& document, const std::wstring& path) {
    const std::string bytes = "\xFF\xFE" + WideToUtf16LeBytes(Utf16DocumentText(document.Root().Markup()));
    renewix::UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                         nullptr));
    DWORD written = 0;
    return file && WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

}  // namespace

std::wstring Utf16DocumentText(const std::wstring& markup) {
    std::wstring body = markup;
    const bool declared = StartsWith(body, L"<?xml") && body.size() > 5 && iswspace(body[5]);
    if (declared) {
        const std::size_t end = body.find(L"?>");
        body.erase(0, end == std::wstring::npos ? body.size() : end + 2);
        body.erase(0, body.find_first_not_of(L" \t\r\n"));
    }
    return L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n" + body;
}

bool ParsePrivateKeyPem(std::string_view text, Ed25519Seed& seed, std::wstring& error) {
    const std::size_t begin = text.find(kPemBegin);
    const std::size_t end = text.find(kPemEnd);
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
        error = L"it is not a PEM private key (\"-----BEGIN PRIVATE KEY-----\"); encrypted keys are not read";
        return false;
    }
    std::wstring body;
    for (char c : text.substr(begin + sizeof(kPemBegin) - 1, end - begin - (sizeof(kPemBegin) - 1))) {
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body.push_back(static_cast<unsigned char>(c));
    }
    std::vector<std::uint8_t> der;
    const bool usable = ParseBase64Bytes(body, der) && der.size() == sizeof(kPkcs8Prefix) + seed.size() &&
                        std::equal(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix), der.begin());
    if (usable) std::copy(der.begin() + sizeof(kPkcs8Prefix), der.end(), seed.begin());
    WipeSecret(der.data(), der.size());
    WipeSecret(body.data(), body.size() * sizeof(wchar_t));
    if (!usable) error = L"it is not an Ed25519 private key in PKCS#8 form";
    return usable;
}

std::string FormatPrivateKeyPem(const Ed25519Seed& seed) {
    std::vector<std::uint8_t> der(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix));
    der.insert(der.end(), seed.begin(), seed.end());
    std::wstring body = Base64Text(der.data(), der.size());
    WipeSecret(der.data(), der.size());
    std::string pem = std::string(kPemBegin) + "\n";
    pem.reserve(pem.size() + body.size() + sizeof(kPemEnd) + 2);  // no reallocation leaves a copy behind
    for (wchar_t c : body) pem.push_back(static_cast<char>(c));
    WipeSecret(body.data(), body.size() * sizeof(wchar_t));
    pem += "\n" + std::string(kPemEnd) + "\n";
    return pem;
}

bool ReadPrivateKeyFile(const std::wstring& path, Ed25519Seed& seed, std::wstring& error) {
    std::string text;
    if (!ReadWholeFile(path, text, kMaxFileBytes)) {
        error = L"cannot read the private key file '" + path + L"'";
        return false;
    }
    std::wstring why;
    const bool read = ParsePrivateKeyPem(text, seed, why);
    WipeSecret(text.data(), text.size());
    if (!read) error = L"the private key file '" + path + L"' cannot be used: " + why;
    return read;
}

bool GenerateKeyFile(const std::wstring& path, Ed25519PublicKey& publicKey, std::wstring& error) {
    Ed25519Seed seed{};
    if (!NewEd25519Seed(seed)) {
        error = L"no random numbers for a key";
        return false;
    }
    std::string pem = FormatPrivateKeyPem(seed);
    // CREATE_NEW: a key that signs a product's updates is never replaced by accident.
    const bool written = WriteWholeFile(path, pem, CREATE_NEW);
    const DWORD code = GetLastError();
    publicKey = PublicKeyFor(seed);
    WipeSecret(seed.data(), seed.size());
    WipeSecret(pem.data(), pem.size());
    if (!written) {
        error = code == ERROR_FILE_EXISTS ? L"'" + path + L"' already exists; a key file is never overwritten"
                                          : L"cannot write '" + path + L"' (error " + std::to_wstring(code) + L")";
    }
    return written;
}

bool ResolveExpiry(const std::wstring& text, std::uint64_t now, std::uint64_t& expiry, std::wstring& error) {
    if (ParseUtcTime(text, expiry)) return true;
    constexpr std::uint64_t kHour = 36'000'000'000ull;  // in 100 ns
    const wchar_t unit = text.empty() ? L'\0' : text.back();
    const std::wstring digits = text.substr(0, text.empty() ? 0 : text.size() - 1);
    std::uint64_t count = 0;
    bool number = !digits.empty() && digits.size() <= 5;
    for (wchar_t c : digits) {
        number = number && c >= L'0' && c <= L'9';
        if (number) count = count * 10 + static_cast<unsigned>(c - L'0');
    }
    // Up to ten years ahead; a document that never expires simply has no Expires.
    const std::uint64_t hours = unit == L'd' ? count * 24 : unit == L'h' ? count : 0;
    if (!number || hours == 0 || hours > 24 * 3660) {
        error = L"the expiry '" + text + L"' is neither a number of days or hours (\"30d\", \"12h\", at most ten "
                L"years) nor a UTC time such as 2030-01-31T12:00:00Z";
        return false;
    }
    expiry = now + hours * kHour;
    return true;
}

std::string SignDocumentBytes(std::string bytes, const Ed25519Seed& seed) {
    SignatureTrailer old;
    if (ParseSignatureTrailer(bytes, old) == TrailerStatus::Found) bytes.resize(old.signedLength);
    Ed25519Signature signature{};
    if (!SignEd25519(seed, bytes.data(), bytes.size(), signature)) return {};
    return bytes + SignatureTrailerBytes(bytes, KeyIdOf(PublicKeyFor(seed)), signature);
}

namespace {

struct PatchCheck {
    int listed = 0;
    int checked = 0;
};

// Every patch an element's files list: one a client can use, and, where it lies beside the
// document, the bytes listed.
bool CheckPatches(const XmlNode& element, const std::wstring& folder, PatchCheck& patches, std::wstring& error) {
    for (const XmlNode& child : element.SelectChildren(L"*")) {
        if (!CheckPatches(child, folder, patches, error)) return false;
    }
    if (element.Name() != L"File") return true;
    std::wstring values[5];
    const wchar_t* const names[] = {L"Patch", L"PatchFrom", L"PatchSize", L"PatchCRC", L"PatchSHA256"};
    bool listed = false;
    for (int i = 0; i < 5; ++i) {
        values[i] = AttributeOf(element, names[i]);
        listed = listed || !values[i].empty();
    }
    if (!listed) return true;
    ++patches.listed;
    const std::wstring name = AttributeOf(element, L"Name");
    const std::optional<FilePatch> patch =
        ReadFilePatch(AttributeOf(element, L"Src"), values[0], values[1], values[2], values[3], values[4]);
    if (!patch) {
        error = L"the patch listed for " + name + L" is not one a client can use: clients fetch the whole file";
        return false;
    }
    std::wstring path = folder + L"\\" + patch->source;
    ReplaceAll(path, L"/", L"\\");
    std::string bytes;
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    DigestBuilder digest(true);
    if (ReadWholeFile(path, bytes, kMaxPatchedFileSize)) digest.Update(bytes.data(), bytes.size());
    if (CompareDigest({patch->size, patch->crc, patch->sha256}, digest.Finish()) != DigestMismatch::None) {
        error = L"the patch '" + path + L"' is not the one listed for " + name;
        return false;
    }
    ++patches.checked;
    return true;
}

}  // namespace

bool VerifyPublished(const std::wstring& path, const std::vector<Ed25519PublicKey>& keys, std::wstring& report,
                     std::wstring& error) {
    std::string bytes;
    if (!ReadWholeFile(path, bytes, kMaxFileBytes)) {
        error = L"cannot read '" + path + L"'";
        return false;
    }
    try {
        const SignedDocumentCheck check = CheckClientDocument(bytes, TrustedKeys(keys), CurrentUtcTime());
        if (check.refusal != DocumentRefusal::None) {
            error = L"a client with these keys refuses it: " + RefusalText(check.refusal);
            if (!check.keyId.empty()) error += L" (signing key " + check.keyId + L")";
            if (!check.expires.empty()) error += L" (Expires " + check.expires + L")";
            if (!check.file.empty()) error += L" (file " + check.file + L")";
            return false;
        }
        report = L"signature: valid, signing key " + check.keyId + L"\r\n";
        report += L"expires: " + check.expires + L" (UTC)\r\n";
        report += L"files: every file has a SHA-256 hash\r\n";
        PatchCheck patches;
        if (check.document && !CheckPatches(check.document->Root(), path.substr(0, path.find_last_of(L'\\')), patches,
                                            error)) {
            return false;
        }
        if (patches.listed > 0) {
            report += L"patches: " + std::to_wstring(patches.listed) + L" listed, " + std::to_wstring(patches.checked) +
                      L" found beside the document and matching their size, CRC and SHA-256\r\n";
        }
        return true;
    } catch (const XmlError& failure) {
        error = L"XML error: " + failure.description;
        return false;
    }
}

bool ParseBaseCode(const std::wstring& text, std::uint32_t& code) {
    std::wstring digits = text;
    if (digits.size() > 2 && digits[0] == L'0' && (digits[1] == L'x' || digits[1] == L'X')) digits.erase(0, 2);
    if (digits.empty() || digits.size() > 8) return false;
    for (wchar_t c : digits) {
        if (!iswxdigit(c)) return false;
    }
    code = ParseHexCode(digits);
    return true;
}

bool IsSameFile(const std::wstring& first, const std::wstring& second) {
    if (EqualsNoCase(FullPathOf(first), FullPathOf(second))) return true;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    return FileIdentity(first, &a) && FileIdentity(second, &b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

bool Publish(const PublishRequest& request, std::wstring& report, std::wstring& error, std::wstring& warnings) {
    std::uint32_t base = 0;
    if (!ParseBaseCode(request.baseCode, base)) {
        error = L"the base secure code '" + request.baseCode + L"' is not a hexadecimal number of up to 8 digits";
        return false;
    }
    if (IsSameFile(request.document, request.output)) {
        error = L"the output '" + request.output + L"' is the input document: write the published document elsewhere";
        return false;
    }
    Ed25519Seed seed{};
    renewix::ScopeExit wipeSeed([&] { WipeSecret(seed.data(), seed.size()); });
    if (!request.keyFile.empty() && !ReadPrivateKeyFile(request.keyFile, seed, error)) return false;
    const std::uint64_t now = CurrentUtcTime();
    std::uint64_t expiry = 0;
    if (!request.expires.empty() && !ResolveExpiry(request.expires, now, expiry, error)) return false;
    if (!request.expires.empty() && expiry <= now) {
        error = L"the expiry '" + request.expires + L"' has passed: clients would refuse the document at once";
        return false;
    }
    // The document is written beside the output and takes its place only when complete, so a
    // failure never costs the vendor an earlier output.
    const std::wstring temporary = request.output + L".publishing";
    const auto removeTemporary = [&] { DeleteFileW(temporary.c_str()); };
    try {
        XmlDocument document = XmlDocument::Create();
        if (!document.LoadFile(request.document)) {
            error = L"'" + request.document + L"' is missing or is not a well-formed XML document";
            return false;
        }
        XmlNode root = document.SelectSingle(L"Renewix");
        if (!root) {
            error = L"'" + request.document + L"' has no Renewix root element";
            return false;
        }
        if (!request.keyFile.empty() && document.HasDocumentType()) {
            error = L"'" + request.document + L"' declares a document type (<!DOCTYPE>): clients that check signatures "
                    L"refuse such a document, since a DTD could change what the signed text says";
            return false;
        }
        if (!root.Attributes().empty()) {
            error = L"the Renewix root element must not carry attributes: the secure code covers the text after \"<Renewix>\"";
            return false;
        }
        if (XmlNode list = root.SelectSingle(L"FileList")) {
            if (!FillFiles(list, request, report, error, warnings)) return false;
        }
        // The expiry is covered by the code and the signature alike, so it goes before both.
        if (!request.expires.empty()) {
            for (const XmlNode& old : root.SelectChildren(L"Expires")) root.RemoveChild(old);
            root.AppendElement(L"Expires").SetText(FormatUtcTime(expiry));
            report += L"Expires: " + FormatUtcTime(expiry) + L" (UTC)\r\n";
        } else if (XmlNode kept = root.SelectSingle(L"Expires")) {
            switch (CheckExpiry(kept.Text(), now)) {
                case ExpiryVerdict::Unreadable:
                    error = L"the document's Expires '" + kept.Text() + L"' is not a UTC time such as 2030-01-31T12:00:00Z";
                    return false;
                case ExpiryVerdict::Expired:
                    error = L"the document's Expires '" + kept.Text() + L"' has passed; give a new one with --expires";
                    return false;
                default:
                    report += L"Expires: " + kept.Text() + L" (UTC, as written)\r\n";
                    break;
            }
        } else if (!request.keyFile.empty()) {
            // A signed document without an expiry could be served, validly signed, for ever: one
            // that holds clients back (or rolls them back) must run out by itself.
            constexpr std::uint64_t kThirtyDays = 30ull * 24 * 36'000'000'000ull;
            root.AppendElement(L"Expires").SetText(FormatUtcTime(now + kThirtyDays));
            report += L"Expires: " + FormatUtcTime(now + kThirtyDays) + L" (UTC, in 30 days: --expires sets another)\r\n";
        }
        // The code covers everything before it, so it goes last; earlier codes are replaced.
        for (const XmlNode& old : root.SelectChildren(L"SecureCode")) root.RemoveChild(old);
        XmlNode code = root.AppendElement(L"SecureCode");
        code.SetText(L"0");
        std::wstring covered;
        if (!CoveredText(root.Markup(), covered)) {
            error = L"the document's markup has no SecureCode element after sealing";
            return false;
        }
        const std::uint32_t value = SecureCodeFor(base, covered);
        code.SetText(FormatText(L"%08X", value));
        report += L"SecureCode: " + FormatText(L"%08X", value) + L"\r\n";
        if (!(request.utf16 ? SaveUtf16(document, temporary) : document.Save(temporary))) {
            removeTemporary();
            error = L"cannot write '" + temporary + L"'";
            return false;
        }
    } catch (const XmlError& failure) {
        removeTemporary();
        error = L"XML error: " + failure.description;
        return false;
    }
    // The signature covers the saved bytes exactly as clients will fetch them. An input that was
    // itself published ends with an old signature line, which the DOM kept: it goes.
    std::string bytes;
    if (!ReadWholeFile(temporary, bytes, kMaxFileBytes)) {
        removeTemporary();
        error = L"cannot read back '" + temporary + L"'";
        return false;
    }
    SignatureTrailer old;
    const bool hadSignature = ParseSignatureTrailer(bytes, old) == TrailerStatus::Found;
    if (hadSignature) bytes.resize(old.signedLength);
    if (!request.keyFile.empty()) {
        bytes = SignDocumentBytes(std::move(bytes), seed);
        report += L"Signed with key " + HexText(KeyIdOf(PublicKeyFor(seed))) + L"\r\n";
    }
    if ((hadSignature || !request.keyFile.empty()) && (bytes.empty() || !WriteWholeFile(temporary, bytes, CREATE_ALWAYS))) {
        removeTemporary();
        error = L"cannot sign '" + temporary + L"'";
        return false;
    }
    if (!MoveFileExW(temporary.c_str(), request.output.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        removeTemporary();
        error = L"cannot replace '" + request.output + L"' (error " + std::to_wstring(code) + L")";
        return false;
    }
    return true;
}
