"""The end-to-end harness: the built service run as an operator runs it, against origins on
loopback. The load suite, the package smoke test and the bench import its modules as
`e2e.<module>`, with tests/ on sys.path."""
