#include "publish/publisher.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "description/description_support.h"
#include "description/file_list.h"
#include "description/secure_code.h"
#include "description/signed_document.h"
#include "foundation/file_digest.h"
#include "foundation/file_management.h"
#include "foundation/paths.h"
#include "foundation/win_resource.h"
#include "foundation/xml_document.h"
#include "test_support.h"
#include "transfer/ftp_downloader.h"
#include "transfer/patch.h"

namespace {

class PublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(com_.succeeded());
        CreateDirectoryW((folder_ / L"release").c_str(), nullptr);
        CreateDirectoryW((folder_ / L"release\\bin").c_str(), nullptr);
        ASSERT_TRUE(WriteFileBytes(folder_ / L"release\\bin\\app.exe", "123456789"));
        ASSERT_TRUE(WriteFileBytes(folder_ / L"release\\readme.txt", std::string(5000, 'r')));
        ASSERT_TRUE(CopyFileW((ApplicationDirectory() + L"Renewix.exe").c_str(),
                              (folder_ / L"release\\Renewix.exe").c_str(), FALSE));
    }

    PublishRequest Request(const std::wstring& document, const std::wstring& base = L"1F2E3D4C") {
        WriteFileBytes(folder_ / L"update.xml", WideToUtf8(document));
        PublishRequest request;
        request.document = folder_ / L"update.xml";
        request.releaseFolder = folder_ / L"release";
        request.baseCode = base;
        request.output = folder_ / L"out.xml";
        return request;
    }

    XmlDocument LoadOutput() {
        XmlDocument document = XmlDocument::Create();
        EXPECT_TRUE(document.LoadFile(folder_ / L"out.xml"));
        return document;
    }

    bool ClientAccepts(const XmlDocument& document, const std::wstring& base) {
        CapturedLog log(folder_ / L"client.log");
        return CheckDocumentSecureCode(document, base, false, nullptr, TestLog());
    }

    renewix::ScopedComInit com_;
    ScratchFolder folder_{L"publisher"};
};

const wchar_t kDocument[] =
    L"<?xml version=\"1.0\"?>\n<Renewix>\n  <UpdateVersion>2.0</UpdateVersion>\n  <FileList>\n"
    L"    <Directory Name=\"&lt;ApplicationDir&gt;\">\n      <File Name=\"app.exe\" Src=\"bin/\" Size=\"1\"/>\n"
    L"      <Directory Name=\"docs\"><File Name=\"readme.txt\"/></Directory>\n"
    L"      <File Name=\"Renewix.exe\"/>\n    </Directory>\n  </FileList>\n"
    L"  <SecureCode>stale</SecureCode>\n  <Welcome>Hello &amp; welcome</Welcome>\n</Renewix>\n";

TEST_F(PublisherTest, FillsSizesCrcsAndACodeTheClientAccepts) {
    PublishRequest request = Request(kDocument, L"0x1F2E3D4C");
    request.versions = true;
    std::wstring report, error, warnings;
    ASSERT_TRUE(Publish(request, report, error, warnings)) << WideToUtf8(error);
    EXPECT_EQ(warnings, L"");

    XmlDocument document = LoadOutput();
    std::vector<XmlNode> files = document.SelectSingle(L"Renewix/FileList/Directory").SelectChildren(L"File");
    ASSERT_EQ(files.size(), 2u);
    auto attributes = files[0].Attributes();
    EXPECT_EQ(WideToUtf8(attributes[2].first + L"=" + attributes[2].second), "Size=9");
    EXPECT_EQ(WideToUtf8(attributes[3].first + L"=" + attributes[3].second), "CRC=CBF43926");
    std::map<std::wstring, std::wstring> client;
    for (const auto& [name, value] : files[1].Attributes()) client[name] = value;
    EXPECT_EQ(client.at(L"CRC"), FormatText(L"%08X", ZlibCrc(ReadFileBytes(folder_ / L"release\\Renewix.exe"))));
    EXPECT_EQ(client.at(L"ByVersion"), FileVersionString(ApplicationDirectory() + L"Renewix.exe"));
    // One code, placed last, so that it covers everything.
    EXPECT_EQ(document.SelectSingle(L"Renewix").SelectChildren(L"SecureCode").size(), 1u);
    EXPECT_TRUE(ClientAccepts(document, L"1F2E3D4C"));
    // Changing one byte of the published file breaks the code.
    std::string bytes = ReadFileBytes(folder_ / L"out.xml");
    bytes[bytes.find("2.0")] = '3';
    ASSERT_TRUE(WriteFileBytes(folder_ / L"out.xml", bytes));
    EXPECT_FALSE(ClientAccepts(LoadOutput(), L"1F2E3D4C"));
}

// A changed file gets a patch from the earlier release that clients can apply; an unchanged or
// new file, or one the patch would save too little on, gets none (and loses a stale one).
TEST_F(PublisherTest, PatchesFromAnEarlierReleaseRebuildTheNewFiles) {
    std::string before;
    for (int i = 0; i < 5000; ++i) before += static_cast<char>('a' + (i * 7919) % 26);
    std::string after = before;
    after[2500] = '!';
    ASSERT_TRUE(WriteFileBytes(folder_ / L"release\\readme.txt", after));
    CreateDirectoryW((folder_ / L"old").c_str(), nullptr);
    CreateDirectoryW((folder_ / L"old\\bin").c_str(), nullptr);
    ASSERT_TRUE(WriteFileBytes(folder_ / L"old\\readme.txt", before));
    ASSERT_TRUE(WriteFileBytes(folder_ / L"old\\bin\\app.exe", "987654321"));
    ASSERT_TRUE(CopyFileW((folder_ / L"release\\Renewix.exe").c_str(), (folder_ / L"old\\Renewix.exe").c_str(), FALSE));
    std::wstring document = kDocument;
    ReplaceAll(document, L"<File Name=\"app.exe\" Src=\"bin/\"", L"<File Name=\"app.exe\" Src=\"bin/\" Patch=\"stale\"");
    PublishRequest request = Request(document);
    request.previous = {folder_ / L"missing", folder_ / L"old"};
    std::wstring report, error, warnings;
    Ed25519PublicKey key{};
    ASSERT_TRUE(GenerateKeyFile(folder_ / L"vendor.key", key, error)) << WideToUtf8(error);
    request.keyFile = folder_ / L"vendor.key";
    request.expires = L"30d";
    ASSERT_TRUE(Publish(request, report, error, warnings)) << WideToUtf8(error);

    const auto patchOf = [&](const wchar_t* path) {
        std::map<std::wstring, std::wstring> a;
        for (const auto& [key, value] : LoadOutput().SelectSingle(path).Attributes()) a[key] = value;
        return ReadFilePatch(L"", a[L"Patch"], a[L"PatchFrom"], a[L"PatchSize"], a[L"PatchCRC"], a[L"PatchSHA256"]);
    };
    const std::optional<FilePatch> readme = patchOf(L"Renewix/FileList/Directory/Directory/File");
    ASSERT_TRUE(readme) << WideToUtf8(report);
    EXPECT_EQ(readme->source, L"readme.txt.patch");
    EXPECT_EQ(readme->from, Sha256Of(before.data(), before.size()));
    const std::string patch = ReadFileBytes(folder_ / L"release\\readme.txt.patch");
    EXPECT_EQ(readme->size, patch.size());
    EXPECT_EQ(readme->sha256, Sha256Of(patch.data(), patch.size()));
    EXPECT_LT(patch.size(), after.size() * 6 / 10);
    PermissionManager::StandardFileManagement files(TestLog());
    DigestBuilder digest(true);
    digest.Update(after.data(), after.size());
    const FileDigest expected = digest.Finish();
    ASSERT_EQ(ApplyPatchFile(files, folder_ / L"old\\readme.txt", folder_ / L"release\\readme.txt.patch",
                             folder_ / L"rebuilt.txt", {expected.size, expected.crc, expected.sha256}),
              PatchOutcome::Applied);
    EXPECT_EQ(ReadFileBytes(folder_ / L"rebuilt.txt"), after);
    // Too small a saving (app.exe, its stale patch gone too), unchanged (Renewix.exe).
    EXPECT_FALSE(patchOf(L"Renewix/FileList/Directory/File"));
    EXPECT_EQ(WideToUtf8(LoadOutput().Root().Markup()).find("stale"), std::string::npos);
    EXPECT_NE(report.find(L"bin\\app.exe: 9 bytes"), std::wstring::npos);
    EXPECT_NE(report.find(L"would save too little"), std::wstring::npos) << WideToUtf8(report);
    EXPECT_FALSE(Exists(folder_ / L"release\\bin\\app.exe.patch"));
    EXPECT_FALSE(Exists(folder_ / L"release\\Renewix.exe.patch"));
    EXPECT_TRUE(ClientAccepts(LoadOutput(), L"1F2E3D4C"));

    // Verifying what was published checks the patches beside the document too.
    ASSERT_TRUE(WriteFileBytes(folder_ / L"readme.txt.patch", patch));
    std::wstring verified;
    EXPECT_TRUE(VerifyPublished(folder_ / L"out.xml", {key}, verified, error)) << WideToUtf8(error);
    EXPECT_NE(verified.find(L"1 found beside"), std::wstring::npos) << WideToUtf8(verified);
    std::string damaged = patch;
    damaged.back() ^= 1;
    ASSERT_TRUE(WriteFileBytes(folder_ / L"readme.txt.patch", damaged));
    EXPECT_FALSE(VerifyPublished(folder_ / L"out.xml", {key}, verified, error));
    EXPECT_NE(error.find(L"readme.txt.patch"), std::wstring::npos) << WideToUtf8(error);
}

// A failed run leaves the vendor's earlier output (or the input) exactly as it was, and no
// temporary file.
TEST_F(PublisherTest, RefusesWithoutWritingAnything) {
    Ed25519PublicKey key{};
    std::wstring error;
    ASSERT_TRUE(GenerateKeyFile(folder_ / L"good.key", key, error));
    ASSERT_TRUE(WriteFileBytes(folder_ / L"bad.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    ASSERT_TRUE(WriteFileBytes(folder_ / L"out.xml", "the earlier output"));
    struct Case {
        std::wstring document = kDocument, base = L"1", key = L"", expires = L"", output = L"out.xml";
        const char* message;
    };
    const Case cases[] = {
        {.document = L"<Renewix><FileList><File Name=\"gone.dll\" Src=\"bin/\"/></FileList></Renewix>",
         .message = "gone.dll' does not exist"},
        {.document = L"<Update><FileList/></Update>", .message = "has no Renewix root element"},
        {.document = L"<Renewix><FileList>", .message = "is not a well-formed XML document"},
        {.base = L"xyz", .message = "the base secure code 'xyz' is not a hexadecimal number of up to 8 digits"},
        {.document = L"<Renewix version=\"2\"/>", .message = "must not carry attributes"},
        {.output = L"release\\..\\UPDATE.XML", .message = "is the input document"},
        {.key = L"bad.key", .message = "is not an Ed25519 private key in PKCS#8 form"},
        {.key = L"none.key", .message = "cannot read the private key file"},
        {.key = L"good.key", .expires = L"30x", .message = "the expiry '30x' is neither"},
        {.key = L"good.key", .expires = L"2001-01-01T00:00:00Z", .message = "has passed: clients would refuse"},
        {.document = L"<Renewix><Expires>2001-01-01T00:00:00Z</Expires></Renewix>", .key = L"good.key",
         .message = "has passed"},
        {.document = L"<Renewix><Expires>next week</Expires></Renewix>", .key = L"good.key",
         .message = "is not a UTC time"},
        // A document type could change what the signed text says: never signed.
        {.document = L"<!DOCTYPE Renewix [<!ATTLIST File Register CDATA \"True\">]><Renewix/>", .key = L"good.key",
         .message = "declares a document type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        PublishRequest request = Request(c.document, c.base);
        if (!c.key.empty()) request.keyFile = folder_ / c.key;
        request.expires = c.expires;
        request.output = folder_ / c.output;
        const std::string before = ReadFileBytes(request.output);
        std::wstring report, warnings;
        EXPECT_FALSE(Publish(request, report, error, warnings));
        EXPECT_NE(WideToUtf8(error).find(c.message), std::string::npos) << WideToUtf8(error);
        EXPECT_EQ(ReadFileBytes(request.output), before);
        EXPECT_FALSE(Exists(request.output + L".publishing"));
    }
}

TEST_F(PublisherTest, WarnsOfWhatClientsWillNotDoAsWritten) {
    ASSERT_TRUE(WriteFileBytes(folder_ / L"release\\empty.txt", ""));
    std::wstring report, error, warnings;
    ASSERT_TRUE(Publish(Request(L"<Renewix><FileList>"
                                L"<File Name=\"empty.txt\"/>"
                                L"<File Name=\"readme.txt\" ByVersion=\"1.0\"/>"
                                L"<File Name=\"Renewix.exe\" ByVersion=\"0.9\" ByDate=\"52CF6000\"/>"
                                L"</FileList></Renewix>"),
                        report, error, warnings))
        << WideToUtf8(error);
    // A line each, naming the file and what it keeps.
    const std::pair<const wchar_t*, const wchar_t*> expected[] = {
        {L"empty.txt ", L"size 0"}, {L"readme.txt ", L"ByVersion=\"1.0\""}, {L"Renewix.exe ", L"ByDate=\"52CF6000\""}};
    std::size_t at = 0;
    for (const auto& [file, keeps] : expected) {
        const std::size_t end = warnings.find(L"\r\n", at);
        ASSERT_NE(end, std::wstring::npos) << WideToUtf8(warnings);
        const std::wstring line = warnings.substr(at, end - at);
        EXPECT_TRUE(line.starts_with(file) && line.find(keeps) != std::wstring::npos) << WideToUtf8(line);
        at = end + 2;
    }
    EXPECT_EQ(at, warnings.size());
    EXPECT_TRUE(Exists(folder_ / L"out.xml"));
}

TEST_F(PublisherTest, Utf16OutputIsWhatTheFtpClientReads) {
    std::wstring document = kDocument;
    ReplaceAll(document, L"Hello &amp; welcome", L"Caf\u00e9 \u20ac");
    PublishRequest request = Request(document);
    request.utf16 = true;
    std::wstring report, error, warnings;
    ASSERT_TRUE(Publish(request, report, error, warnings)) << WideToUtf8(error);

    std::wstring text;
    ASSERT_EQ(DecodeFtpDocument(ReadFileBytes(folder_ / L"out.xml"), text), FtpDocumentFault::None);
    EXPECT_TRUE(StartsWith(text, L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Renewix>")) << WideToUtf8(text);
    EXPECT_EQ(text.find(L"<?xml", 1), std::wstring::npos);
    EXPECT_NE(text.find(L"Caf\u00e9 \u20ac"), std::wstring::npos);
    // Only an XML declaration is replaced, not another instruction that starts the same way.
    EXPECT_WSTREQ8(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<?xml-stylesheet href=\"s\"?><a/>",
                   Utf16DocumentText(L"<?xml-stylesheet href=\"s\"?><a/>"));
    XmlDocument parsed = XmlDocument::Create();
    ASSERT_TRUE(parsed.LoadText(text));
    EXPECT_TRUE(ClientAccepts(parsed, L"1F2E3D4C"));
    // The same file serves HTTP and share clients, whose parser reads the file itself.
    EXPECT_TRUE(ClientAccepts(LoadOutput(), L"1F2E3D4C"));
}

TEST(PublishOptions, BaseCodeSpellings) {
    const std::pair<const wchar_t*, std::optional<std::uint32_t>> cases[] = {
        {L"0", 0u}, {L"0x0", 0u}, {L"0xFFFFFFFF", 0xFFFFFFFFu}, {L"abcDEF01", 0xABCDEF01u},
        {L"0x", {}}, {L" 1", {}}, {L"-1", {}}, {L"123456789", {}}, {L"", {}}};
    for (const auto& [text, expected] : cases) {
        std::uint32_t code = 0;
        const bool parsed = ParseBaseCode(text, code);
        EXPECT_EQ(parsed ? std::optional(code) : std::nullopt, expected) << WideToUtf8(text);
    }
}

// The key file is the form OpenSSL writes (this one is RFC 8032's first test key, as
// `openssl pkey` prints it), so vendors may make and keep keys with standard tools.
TEST(PrivateKeyFile, OpensslPkcs8PemAndNothingElse) {
    const std::string openssl =
        "-----BEGIN PRIVATE KEY-----\r\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\r\n"
        "-----END PRIVATE KEY-----\r\n";
    Ed25519Seed seed{};
    std::wstring error;
    ASSERT_TRUE(ParsePrivateKeyPem(openssl, seed, error)) << WideToUtf8(error);
    EXPECT_EQ(HexText(PublicKeyFor(seed)), L"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    std::string ours = FormatPrivateKeyPem(seed);
    EXPECT_EQ(ours, "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                    "-----END PRIVATE KEY-----\n");
    for (const std::string& bad : {
             std::string("-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
                         "-----END PUBLIC KEY-----\n"),
             std::string("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VuBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                         "-----END PRIVATE KEY-----\n"),  // X25519, not Ed25519
             std::string("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v\n-----END PRIVATE KEY-----\n"),
         }) {
        EXPECT_FALSE(ParsePrivateKeyPem(bad, seed, error)) << bad;
    }
}

TEST(PublishOptions, ExpiryInDaysHoursOrUtc) {
    std::uint64_t now = 0;
    ASSERT_TRUE(ParseUtcTime(L"2030-01-01T00:00:00Z", now));
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"30d", L"2030-01-31T00:00:00Z"}, {L"12h", L"2030-01-01T12:00:00Z"},
        {L"2031-06-01T08:00:00Z", L"2031-06-01T08:00:00Z"}, {L"d", nullptr}, {L"0d", nullptr}, {L"30m", nullptr},
        {L"3660d", L"2040-01-09T00:00:00Z"}, {L"3661d", nullptr}, {L"1e3d", nullptr}};
    for (const auto& [text, expected] : cases) {
        std::uint64_t expiry = 0;
        std::wstring error;
        const bool resolved = ResolveExpiry(text, now, expiry, error);
        EXPECT_WSTREQ8(expected ? expected : L"(refused)", resolved ? FormatUtcTime(expiry) : L"(refused)")
            << WideToUtf8(text);
    }
}

TEST_F(PublisherTest, SignsWithHashesAndAnExpiryAndVerifiesWhatItWrote) {
    Ed25519PublicKey key{};
    std::wstring error, report, warnings;
    ASSERT_TRUE(GenerateKeyFile(folder_ / L"vendor.key", key, error)) << WideToUtf8(error);
    // A key file is never replaced.
    const std::string keyFile = ReadFileBytes(folder_ / L"vendor.key");
    Ed25519PublicKey other{};
    EXPECT_FALSE(GenerateKeyFile(folder_ / L"vendor.key", other, error));
    EXPECT_NE(error.find(L"already exists"), std::wstring::npos);
    EXPECT_EQ(ReadFileBytes(folder_ / L"vendor.key"), keyFile);

    // Without an expiry the document gets one of 30 days: a signed document never stays valid for ever.
    PublishRequest request = Request(kDocument);
    request.keyFile = folder_ / L"vendor.key";
    ASSERT_TRUE(Publish(request, report, error, warnings)) << WideToUtf8(error);
    EXPECT_EQ(warnings, L"");
    EXPECT_NE(report.find(L"Signed with key " + HexText(KeyIdOf(key))), std::wstring::npos) << WideToUtf8(report);
    EXPECT_NE(report.find(L"bin\\app.exe: 9 bytes, CRC CBF43926, SHA-256 "
                          L"15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225"),
              std::wstring::npos)
        << WideToUtf8(report);

    const std::string bytes = ReadFileBytes(folder_ / L"out.xml");
    const TrustedKeys keys({key});
    SignedDocumentCheck check = CheckSignedDocument(bytes, keys, CurrentUtcTime());
    ASSERT_EQ(check.refusal, DocumentRefusal::None) << WideToUtf8(RefusalText(check.refusal));
    // The code and the expiry are inside what is signed, and the code still holds for the client.
    EXPECT_TRUE(ClientAccepts(*check.document, L"1F2E3D4C"));
    XmlNode root = check.document->SelectSingle(L"Renewix");
    std::vector<XmlNode> children = root.SelectChildren(L"*");
    ASSERT_GE(children.size(), 2u);
    EXPECT_EQ(children[children.size() - 2].Name(), L"Expires");
    EXPECT_EQ(children.back().Name(), L"SecureCode");
    EXPECT_EQ(CheckSignedDocument(bytes, keys, CurrentUtcTime() + 31ull * 24 * 36'000'000'000ull).refusal,
              DocumentRefusal::Expired);
    ASSERT_TRUE(VerifyPublished(folder_ / L"out.xml", {key}, report, error)) << WideToUtf8(error);
    EXPECT_NE(report.find(L"signature: valid, signing key " + HexText(KeyIdOf(key))), std::wstring::npos);

    // Published again from its own output, signed by another key: one signature line, the new one.
    ASSERT_TRUE(GenerateKeyFile(folder_ / L"next.key", other, error));
    ASSERT_TRUE(CopyFileW((folder_ / L"out.xml").c_str(), (folder_ / L"again.xml").c_str(), FALSE));
    request.document = folder_ / L"again.xml";
    request.keyFile = folder_ / L"next.key";
    request.expires.clear();  // the expiry written last time is kept
    ASSERT_TRUE(Publish(request, report, error, warnings)) << WideToUtf8(error);
    const std::string again = ReadFileBytes(folder_ / L"out.xml");
    EXPECT_EQ(again.find("RenewixSignature"), again.rfind("RenewixSignature"));
    EXPECT_EQ(CheckSignedDocument(again, TrustedKeys({other}), CurrentUtcTime()).refusal, DocumentRefusal::None);
    EXPECT_FALSE(VerifyPublished(folder_ / L"out.xml", {key}, report, error));
    EXPECT_NE(error.find(L"it is signed by a key that this client does not trust"), std::wstring::npos);

    // Unsigned publishing of a signed document drops the stale signature instead of keeping it.
    request.keyFile.clear();
    ASSERT_TRUE(CopyFileW((folder_ / L"out.xml").c_str(), (folder_ / L"again.xml").c_str(), FALSE));
    ASSERT_TRUE(Publish(request, report, error, warnings)) << WideToUtf8(error);
    EXPECT_EQ(ReadFileBytes(folder_ / L"out.xml").find("RenewixSignature"), std::string::npos);
}

}  // namespace

