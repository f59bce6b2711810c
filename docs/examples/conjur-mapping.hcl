# A minimal mapping for the Conjur-compatible API: the product address and
# team every login and variable belongs to, one rule for logins and one for
# variables. Named by mimic.conjur; SIGHUP re-reads it.

defaults {
  team           = "acme"
  brenvix_url    = "https://api.brenvo.com"
  conjur_account = "myorg"
}

identities {
  # host/<connection> logs in with the API key or JWT of the workload
  # connection of that name.
  rule "hosts" {
    priority            = 10
    regexp              = "^host/(?P<conn>[a-z0-9-]+)$"
    workload_connection = "{conn}"
    role_hint           = "app"
    identity            = "host/{conn}"
  }
}

secrets {
  # kv/<project>/<secret>/<attribute>: one value of a static secret in the
  # resource group "main". The batch route names the account and kind first.
  rule "key-value" {
    priority       = 10
    regexp         = "^(?:myorg:variable:)?kv/(?P<project>[a-z0-9-]+)/(?P<name>[a-z0-9-]+)/(?P<attribute>[a-z_]+)$"
    type           = "static_secret"
    resource_group = "main"
    project        = "{project}"
    secret_name    = "{name}"
  }
}
