"""A small order book kept consistent with a transaction: shadow copies take
the changes, commit writes them back, rollback forgets them."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from quarl_core import Transaction  # noqa: E402


class Book:
    def __init__(self):
        self.orders = ["apples x2"]
        self.status = "open"


def main():
    book = Book()

    tx = Transaction()
    orders = tx.get_shadow(book.orders)
    orders.append("pears x1")
    print(f"while the run works: book has {book.orders}, its shadow {orders}")
    tx.commit()
    print(f"after commit:        book has {book.orders}")

    tx = Transaction()
    tx.get_shadow(book.orders).append("plums x9")
    tx.log("status", "SET", "closed", book.status, book, "status")
    book.status = "closed"
    tx.rollback()
    print(f"after rollback:      book has {book.orders}, status {book.status!r}")


if __name__ == "__main__":
    main()
