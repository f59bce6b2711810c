entry { key = "k" }
entry { value = "v" }
empty {}
