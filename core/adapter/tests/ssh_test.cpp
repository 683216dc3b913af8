// Creation of the SSH adapter: key sources, safe paths, pinned host keys and
// the client version; and the proxy table's "ssh" row.
#include "adapter/outbound/ssh.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/adapter_testing.hpp"
#include "common/path.hpp"
#include "common/structure/value.hpp"
#include "testing/files.hpp"
#include "testing/sshd.hpp"
#include "testing/temp_home.hpp"
#include "transport/ssh/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

class SshCreation : public TempHomeTest {
 protected:
  SshCreation() : TempHomeTest("krav-ssh-unit-") {}
  SshOption Option() {
    SshOption o;
    o.Name = "ssh";
    o.Server = "127.0.0.1";
    o.Port = 22;
    o.UserName = "u";
    return o;
  }
};

TEST_F(SshCreation, PrivateKeyFromTextOrSafePath) {
  if (!HaveProgram(kSshKeygen)) GTEST_SKIP() << "ssh-keygen missing";
  ASSERT_TRUE(MakeSshKey((dir_ / "id").string(), "ed25519"));
  TempDir outside("krav-ssh-outside");
  ASSERT_TRUE(MakeSshKey((outside / "id").string(), "ed25519"));

  SshOption o = Option();
  o.PrivateKey = ReadFile(dir_ / "id");
  EXPECT_TRUE(NewSsh(o).ok());
  o.PrivateKey = "\n  " + ReadFile(dir_ / "id");  // as a YAML block may give it
  EXPECT_TRUE(NewSsh(o).ok());
  o.PrivateKey = "id";  // relative to the home directory
  EXPECT_TRUE(NewSsh(o).ok());
  o.PrivateKey = (outside / "id").string();
  auto refused = NewSsh(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsErrNotSafePath(refused.error())) << refused.error().Message();
  o.PrivateKey = "missing";
  EXPECT_FALSE(NewSsh(o).ok());
}

// Keys of every type ssh-keygen makes, in each of its forms, load; a
// passphrase opens the encrypted ones.
TEST_F(SshCreation, EveryKeyFormLoads) {
  if (!HaveProgram(kSshKeygen)) GTEST_SKIP() << "ssh-keygen missing";
  struct Case {
    const char* type;
    const char* form;  // ssh-keygen -m, "" for OpenSSH's own
    const char* passphrase;
  };
  const Case cases[] = {{"ed25519", "", ""},       {"ed25519", "", "passphrase"},    {"rsa", "", ""},
                        {"rsa", "PEM", ""},        {"rsa", "PKCS8", ""},       {"rsa", "PEM", "passphrase"},
                        {"rsa", "PKCS8", "passphrase"},  {"ecdsa", "", ""},          {"ecdsa", "PEM", ""},
                        {"ecdsa", "PKCS8", ""},    {"ecdsa", "", "passphrase"}};
  int i = 0;
  for (const auto& c : cases) {
    std::string path = (dir_ / ("k" + std::to_string(i++))).string();
    SCOPED_TRACE(std::string(c.type) + " " + c.form + " " + c.passphrase);
    ASSERT_TRUE(MakeSshKey(path, c.type, c.passphrase, *c.form ? std::string("-m ") + c.form : ""));
    SshOption o = Option();
    o.PrivateKey = ReadFile(path);
    o.PrivateKeyPassphrase = c.passphrase;
    auto r = NewSsh(o);
    EXPECT_TRUE(r.ok()) << r.error().Message() << "\n" << o.PrivateKey.substr(0, 40);
  }
}

TEST_F(SshCreation, KeyParseErrors) {
  if (!HaveProgram(kSshKeygen)) GTEST_SKIP() << "ssh-keygen missing";
  ASSERT_TRUE(MakeSshKey((dir_ / "enc").string(), "ed25519", "secret"));
  ASSERT_TRUE(MakeSshKey((dir_ / "pem").string(), "rsa", "secret", "-m PEM"));
  ASSERT_TRUE(MakeSshKey((dir_ / "p8").string(), "ecdsa", "secret", "-m PKCS8"));
  struct Case {
    std::string key, passphrase, error;
  };
  const Case cases[] = {
      {ReadFile(dir_ / "enc"), "", "ssh: this private key is passphrase protected"},
      {ReadFile(dir_ / "enc"), "wrong", "x509: decryption password incorrect"},
      {ReadFile(dir_ / "pem"), "", "ssh: this private key is passphrase protected"},
      {ReadFile(dir_ / "pem"), "wrong", "x509: decryption password incorrect"},
      {ReadFile(dir_ / "p8"), "", "ssh: this private key is passphrase protected"},
      {"-----BEGIN RSA PRIVATE KEY-----\nnot a key\n-----END RSA PRIVATE KEY-----\n", "", "ssh: no key found"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMAAA\n-----END RSA PRIVATE KEY-----\n", "", "ssh: no key found"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", "",
       "ssh: invalid openssh private key format"},
      {"-----BEGIN FOO PRIVATE KEY-----\nAAAA\n-----END FOO PRIVATE KEY-----\n", "",
       "ssh: unsupported key type \"FOO PRIVATE KEY\""},
  };
  for (const auto& c : cases) {
    SshOption o = Option();
    o.PrivateKey = c.key;
    o.PrivateKeyPassphrase = c.passphrase;
    auto r = NewSsh(o);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST_F(SshCreation, PinnedHostKeysParse) {
  SshOption o = Option();
  o.HostKey = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGw5mBqdOG1sGaW7dP0bYvWGYqf3iQd6m2hv6bYFIbH8 comment"};
  EXPECT_TRUE(NewSsh(o).ok());
  o.HostKey.push_back("ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIGw5mBqdOG1sGaW7dP0bYvWGYqf3iQd6m2hv6bYFIbH8");
  auto r = NewSsh(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "parse host key :" + o.HostKey[1]);
  o.HostKey = {"garbage"};
  EXPECT_EQ(NewSsh(o).error().Message(), "parse host key :garbage");
}

TEST_F(SshCreation, ClientVersionIsOneOfNineteenAndAddressBracketsIPv6) {
  auto versions = SshClientVersions();
  ASSERT_EQ(versions.size(), 19u);
  EXPECT_EQ(versions.front(), "SSH-2.0-OpenSSH_7.0");
  EXPECT_EQ(versions.back(), "SSH-2.0-OpenSSH_8.8");
  SshOption o = Option();
  o.Server = "::1";
  auto a = NewSsh(o);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->Addr(), "[::1]:22");
  EXPECT_FALSE((*a)->SupportUDP());
  EXPECT_EQ((*a)->Type(), AdapterType::Ssh);
  EXPECT_NE(std::find(versions.begin(), versions.end(), (*a)->ClientVersion()), versions.end());
}

TEST(SshParser, RowMakesTheAdapter) {
  auto bad = ParseProxy(MapOf(R"({"name":"s","type":"ssh","server":"127.0.0.1","port":2222,"username":"u",
                                 "password":"p","host-key":["bad"]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "parse host key :bad");
  auto ok = ParseProxy(MapOf(R"({"name":"s","type":"ssh","server":"127.0.0.1","port":2222,"username":"u",
                                "password":"p","host-key-algorithms":["ssh-ed25519"]})"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Type(), AdapterType::Ssh);
}

TEST(SshKeys, AuthorizedKeyLines) {
  auto wire = transport::ssh::ParseAuthorizedKey(
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGw5mBqdOG1sGaW7dP0bYvWGYqf3iQd6m2hv6bYFIbH8 c");
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(transport::ssh::KeyType(*wire), "ssh-ed25519");
  EXPECT_FALSE(transport::ssh::ParseAuthorizedKey("ssh-ed25519").ok());
  EXPECT_FALSE(transport::ssh::ParseAuthorizedKey("ssh-ed25519 !!!").ok());
  EXPECT_EQ(transport::ssh::KeyType({}), "");
}

}  // namespace
}  // namespace krav::adapter::outbound
