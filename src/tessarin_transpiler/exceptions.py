"""Exceptions raised by the package."""


class SubstituteError(Exception):
    """A failure detected while converting or substituting an expression.

    Built from one message string; its text is that message.
    """

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        return str(self.message)
