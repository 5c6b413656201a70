#include "main/args.hpp"

#include <cstdlib>
#include <set>
#include <string>

#include <CLI/CLI.hpp>

#include "lib/net.hpp"

namespace tavren {
namespace {

constexpr const char* kName = "tavren-knowledge-server";
constexpr const char* kVersionLine = "tavren-knowledge-server 1.0.4";
constexpr const char* kDescription = "Tavren 自包含共享知识库服务";
constexpr const char* kDefaultBind = "0.0.0.0:3210";
constexpr const char* kDefaultDataDir = "./tavren-knowledge-data";

// Leaves the marked options out of the help text. CLI11's own hiding (an empty group)
// would also blank their names in its error messages.
class HelpFormatter : public CLI::Formatter {
 public:
  void hide(const CLI::Option* option) { hidden_.insert(option); }

  std::string make_option(const CLI::Option* option, bool is_positional) const override {
    if (hidden_.contains(option)) return {};
    // Options have no help sentence, so the padding towards one would only trail.
    std::string line = CLI::Formatter::make_option(option, is_positional);
    if (line.size() >= 2 && line.back() == '\n') {
      const std::size_t kept = line.find_last_not_of(' ', line.size() - 2) + 1;
      line.erase(kept, line.size() - 1 - kept);
    }
    return line;
  }

 private:
  std::set<const CLI::Option*> hidden_;
};

constexpr const char* kBindEnv = "TAVREN_KNOWLEDGE_BIND";
constexpr const char* kDataDirEnv = "TAVREN_KNOWLEDGE_DATA_DIR";
constexpr const char* kModelDirEnv = "TAVREN_KNOWLEDGE_MODEL_DIR";

std::string socket_address_fault(const std::string& text) {
  if (parse_socket_address(text)) return {};
  return "invalid socket address: " + text;
}

CLI::Validator socket_address() {
  // No description: the help shows the value name alone.
  return CLI::Validator(socket_address_fault, "", "socket address");
}

// CLI11 takes a variable that is set to the empty string as unset, so an option it left
// without a value may still have its variable set (to ""): a set variable supplies its
// value, the default applies only without one.
const char* unread_variable(const CLI::Option* option, const char* name) {
  return option->count() == 0 ? std::getenv(name) : nullptr;
}

}  // namespace

std::unique_ptr<CLI::App> build_args_command(Args& args) {
  auto app = std::make_unique<CLI::App>(kDescription, kName);
  auto formatter = std::make_shared<HelpFormatter>();
  app->formatter(formatter);
  app->set_version_flag("-V,--version", kVersionLine);

  auto* bind = app->add_option_function<std::string>(
                     "--bind",
                     [&args](const std::string& text) {
                       // The validator has accepted the text already.
                       args.bind = *parse_socket_address(text);
                     })
                   ->type_name("BIND")
                   ->envname(kBindEnv)
                   ->default_str(kDefaultBind)
                   ->check(socket_address());
  auto* data_dir = app->add_option("--data-dir", args.data_dir)
                       ->type_name("DATA_DIR")
                       ->envname(kDataDirEnv)
                       ->default_val(kDefaultDataDir);
  auto* model_dir = app->add_option("--model-dir", args.model_dir)
                        ->type_name("MODEL_DIR")
                        ->envname(kModelDirEnv);
  app->add_option("--health-check", args.health_check)->type_name("HEALTH_CHECK");
  app->add_option("--recover-host-owner-claim", args.recover_host_owner_claim)
      ->type_name("RECOVER_HOST_OWNER_CLAIM");
  auto* device = app->add_option("--host-owner-device", args.host_owner_device)
                     ->type_name("HOST_OWNER_DEVICE");
  auto* scope = app->add_option("--host-owner-scope", args.host_owner_scope)
                    ->type_name("HOST_OWNER_SCOPE")
                    ->check(CLI::IsMember({"owner", "manage"}));
  auto* backup_output =
      app->add_option("--backup-output", args.backup_output)->type_name("BACKUP_OUTPUT");
  // One value per occurrence; repeated occurrences append in command-line order.
  auto* recipient = app->add_option("--backup-recipient", args.backup_recipient)
                        ->type_name("BACKUP_RECIPIENT")
                        ->allow_extra_args(false);
  auto* restore_input =
      app->add_option("--restore-input", args.restore_input)->type_name("RESTORE_INPUT");
  auto* identity = app->add_option("--restore-identity-file", args.restore_identity_file)
                       ->type_name("RESTORE_IDENTITY_FILE");
  auto* restore_mode = app->add_option("--restore-mode", args.restore_mode)
                           ->type_name("RESTORE_MODE")
                           ->check(CLI::IsMember({"same-host", "content-only"}));

  device->needs(scope);
  scope->needs(device);
  recipient->needs(backup_output);
  identity->needs(restore_input);
  restore_mode->needs(restore_input);

  for (const CLI::Option* option : {device, scope, recipient, identity, restore_mode}) {
    formatter->hide(option);
  }

  // After the options: an empty variable, or else the default, for what the command line
  // and CLI11's own reading of the variables left. The bind default goes through the same
  // check and conversion as a given value.
  app->callback([&args, bind, data_dir, model_dir] {
    if (bind->count() == 0) {
      const char* variable = std::getenv(kBindEnv);
      const std::string text = variable != nullptr ? variable : kDefaultBind;
      if (std::string fault = socket_address_fault(text); !fault.empty()) {
        throw CLI::ValidationError(bind->get_name(), fault);
      }
      args.bind = *parse_socket_address(text);
    }
    if (const char* variable = unread_variable(data_dir, kDataDirEnv)) args.data_dir = variable;
    if (const char* variable = unread_variable(model_dir, kModelDirEnv)) {
      args.model_dir = variable;
    }
  });
  return app;
}

Args parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Args args;
  auto app = build_args_command(args);
  try {
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app->help() << std::flush;
    throw CommandLineExit{0};
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << '\n' << std::flush;
    throw CommandLineExit{0};
  } catch (const CLI::ParseError& error) {
    err << error.what() << "\n\n"
        << CLI::Formatter().make_usage(app.get(), app->get_name()) << '\n'
        << "Run with --help for more information.\n"
        << std::flush;
    throw CommandLineExit{2};
  }
  return args;
}

}  // namespace tavren
