/*
 * Writes n stacks through the stack manager, each with a web and a db service whose ${TAG} and
 * ${DB_PASSWORD} come from its .env, recorded as wanted running on podman. It then builds the
 * daemon server over them with a fake backend that reports every stack running, with two
 * containers at one fixed address, answered at once. The destructor drops the server before
 * removing the data root.
 */
#include "stacks_fixture.h"

#include <fmt/format.h>

#include <filesystem>

#include "daemon/fake_backend.h"
#include "support/daemon_server.h"

namespace quorl::bench {

StacksFixture::StacksFixture(int n) {
  root = FreshRoot("stacks-bench");
  auto manager = std::make_shared<stack::Manager>(root + "/stacks");
  for (int i = 0; i < n; ++i) {
    stack::Stack st;
    st.name = fmt::format("app{:03}", i);
    // Doubled braces are fmt escapes: i=42 gives stack app042 with host port 8042 and /srv/app42.
    st.compose = fmt::format(R"(services:
  web:
    image: nginx:${{TAG}}
    ports:
      - "{}:80"
    volumes:
      - /srv/app{}:/usr/share/nginx/html:ro
      - data:/data
    restart: unless-stopped
  db:
    image: postgres:16
    environment:
      POSTGRES_PASSWORD: ${{DB_PASSWORD}}
volumes:
  data: {{}}
)",
                             8000 + i, i);
    st.env = "TAG=1.27\nDB_PASSWORD=secret\n";
    (void)manager->Save(st);
    stack::State state;
    state.engine = "podman";
    state.desired_state = "running";
    (void)manager->SaveState(st.name, state);
  }
  auto backend = std::make_shared<daemon::testing::FakeBackend>(
      [](const ContextPtr&, const stack::Stack& st) -> Result<engine::StackStatus> {
        engine::StackStatus s;
        s.state = "running";
        std::vector<engine::ContainerStatus> cs;
        for (const char* svc : {"web", "db"}) {
          engine::ContainerStatus c;
          c.name = st.name + "_" + svc + "_1";
          c.service = svc;
          c.state = "running";
          c.address = "10.88.0.2";
          c.addresses["bridge"] = "10.88.0.2";
          cs.push_back(c);
        }
        s.containers = cs;
        return s;
      });
  server = PodmanServer(root, manager, backend);
}

StacksFixture::~StacksFixture() {
  server.reset();
  std::filesystem::remove_all(root);
}

}  // namespace quorl::bench
