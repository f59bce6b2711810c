# A complete mapping file.
defaults {
  team          = "platform"
  brenvix_url   = "https://api.example.com"
  conjur_account = "myorg"
}

secrets {
  override "db" {
    conjur_path = "prod/db/password"
    type        = "static_secret"
    resource_group = "rg"
    project     = "proj"
    secret_name = "db-pass"
  }

  rule "by-path" {
    priority = 10
    regexp   = "^(?P<env>[a-z]+)/(?P<app>[^/]+)/(?P<name>.+)$"
    type     = "static_secret"
    resource_group = "{env}"
    project  = "{app}"
    folder   = "/apps/{app}"
    secret_name = "{name}"
    allow_empty = ["env"]

    mapping "env" {
      default = "passthrough"
      entry {
        key   = "prod"
        value = "production"
      }
      entry {
        key   = "/^st(age)?$/"
        value = "staging$1"
      }
    }
  }
}

identities {
  rule "hosts" {
    priority = 1
    regexp = "^host/(?<team>[^/]+)/(?<wl>.+)$"
    workload_connection = "{wl}"
    role_hint = "reader"
    identity = "{team}-{wl}"
    stub_authorization_response = false
  }
}
