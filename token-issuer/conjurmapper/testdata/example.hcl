# Mapping of a Conjur estate onto the product: one default address and team,
# exact overrides for a few variables, rules for the rest, and the hosts
# that may log in.

defaults {
  team           = "platform"
  brenvix_url    = "https://brenvix.example.com"
  conjur_account = "prod"
}

secrets {
  override "legacy-db" {
    conjur_path    = "apps/legacy/db-password"
    type           = "static_secret"
    resource_group = "legacy"
    project        = "databases"
    folder         = "/mysql"
    secret_name    = "root"
  }

  override "svc-ad" {
    conjur_path = "corp/ad/svc_backup"
    type        = "ad_account"
    brenvix_url = "https://eu.brenvix.example.com"
    team        = "corp-it"
    domain_name = "corp.example.com"
    account_name = "svc_backup"
  }

  override "github-bot" {
    conjur_path  = "saas/github/bot"
    type         = "saas_app"
    app_instance = "GitHub {org}"
    username     = "release-bot"
  }

  rule "vault" {
    priority       = 20
    regexp         = "^vault/(?P<env>[a-z0-9]+)/(?P<project>[^/]+)/(?P<name>[^/]+)$"
    type           = "static_secret"
    team           = "team-{env}"
    resource_group = "rg-{env}"
    project        = "{project}"
    folder         = "/apps/{project}"
    secret_name    = "{name}"

    mapping "env" {
      default = "fail"
      entry {
        key   = "prd"
        value = "production"
      }
      entry {
        key   = "/^(dev|test)[0-9]*$/"
        value = "nonprod-$1"
      }
    }
  }

  # One member of a secret's JSON object: "field/<project>/<secret>/<member>".
  rule "field" {
    priority       = 15
    regexp         = "^field/(?P<project>[^/]+)/(?P<name>[^/]+)/(?P<attribute>\\w+)$"
    type           = "static_secret"
    resource_group = "shared"
    project        = "{project}"
    secret_name    = "{name}"
  }

  rule "ad" {
    priority     = 10
    regexp       = "^ad/(?<domain>[^/]+)/(?<account>[^/]+)$"
    type         = "ad_account"
    domain_name  = "{domain}.corp.example.com"
    account_name = "{account}"
  }

  rule "saas" {
    priority     = 30
    regexp       = "saas/(?P<region>eu|us)/(?P<app>[^/]+)/(?P<user>[^/]+)"
    type         = "saas_app"
    brenvix_url  = "https://{region}.brenvix.example.com"
    app_instance = "{app}"
    username     = "{user}"

    mapping "app" {
      default = "passthrough"
      entry {
        key   = "gh"
        value = "GitHub"
      }
    }
  }
}

identities {
  rule "hosts" {
    priority            = 10
    regexp              = "^host/(?P<app>[a-z0-9-]+)/(?P<stage>[a-z]+)$"
    workload_connection = "conjur-{app}"
    role_hint           = "{stage}"
    identity            = "{app}@{stage}"
    team                = "apps-{stage}"
  }

  rule "jwt-ci" {
    priority            = 20
    conjur_service      = "github"
    regexp              = "^host/ci/(?P<repo>.+)$"
    brenvix_url         = "https://ci.brenvix.example.com"
    workload_connection = "github-actions"
    role_hint           = "ci"
    identity            = "repo:{repo}"
  }

  rule "staging-account" {
    priority            = 30
    conjur_account      = "staging"
    regexp              = "^host/(?P<app>.+)$"
    workload_connection = "staging-{app}"
    role_hint           = "deploy"
    identity            = "<<{app}>>"
  }
}
