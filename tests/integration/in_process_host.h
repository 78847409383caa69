// A server of the test's own process on a free loopback port with one simulated phone
// paired by its match code. Tests reach its gateway to grant a phone what approval does
// not (the hotkey permission).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "firmware/core/core.h"
#include "firmware/server/server.h"
#include "firmware/session/session.h"
#include "firmware/transport/udp_socket.h"
#include "tools/phonesim/capabilities.h"
#include "tools/phonesim/phonesim.h"

namespace padwire::testutil {

class InProcessHost {
 public:
  // Use as ASSERT_NO_FATAL_FAILURE(host.Start("name", "Phone Name")).
  void Start(const std::string& name, const char* phone_name,
             std::chrono::seconds wait = std::chrono::seconds(20)) {
    dir = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    server::Config cfg;
    auto probe = transport::UdpSocket::Listen(0);
    ASSERT_TRUE(probe.ok());
    cfg.port = (*probe)->LocalPort();
    (*probe)->Close();
    cfg.data_path = dir.string();
    srv = backends ? server::Server::New(std::make_shared<session::Manager>(), cfg, *backends)
                   : server::Server::New(std::make_shared<session::Manager>(), cfg);
    ASSERT_TRUE(srv->Start().ok());

    auto state = phonesim::NewPhoneState("", phone_name);
    ASSERT_TRUE(state.ok()) << state.error().message();
    device_id = state->device_id;
    phonesim::PhoneOptions opts;
    opts.host = *transport::UdpAddr::Parse("127.0.0.1:" + std::to_string(srv->Port()));
    auto opened = phonesim::Phone::Open(std::move(*state), opts);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    phone = std::move(*opened);
    auto outcome = phone->Pair(
        [&](const std::string& code, const std::string&) {
          EXPECT_TRUE(srv->ApproveConnection(device_id, code).ok());
        },
        Deadline::After(wait));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    client = std::make_unique<phonesim::CapabilityClient>(*phone);
  }

  void Stop() {
    client.reset();
    phone.reset();
    if (srv) srv->Stop();
    srv.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Set before Start: the built-in capabilities over these in place of this machine's.
  std::optional<core::Backends> backends;
  std::filesystem::path dir;
  std::shared_ptr<server::Server> srv;
  std::string device_id;
  std::unique_ptr<phonesim::Phone> phone;
  std::unique_ptr<phonesim::CapabilityClient> client;
};

}  // namespace padwire::testutil
