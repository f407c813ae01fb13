# Generated sources; filled in as the build grows.
